// Statement actions of the archive statements and of the SETTINGS block.
#pragma once
#include <cstdint>
#include <string>

namespace scripts {

class Interp;

// IMG =, BASE =, EXCLUDE =, PWD =, SELECT IMAGE, RESIZE IMAGE
void sem_add_archive_name(Interp& I, const std::string& location);
void sem_set_base_archive(Interp& I, const std::string& location);
void sem_add_exclude_mask(Interp& I, const std::string& mask);
void sem_set_password(Interp& I, const std::string& password);
void sem_select_image_file(Interp& I, int32_t number);
void sem_set_image_resize(Interp& I, int32_t mode, int32_t size);
void sem_set_estimation(Interp& I, int32_t number, const std::string& variable);

// The final keywords.
void sem_store(Interp& I);
void sem_merge_archives(Interp& I);
void sem_store_or_restore_files(Interp& I, int direction);
void sem_rearrange_archive(Interp& I);
void sem_restore(Interp& I);
void sem_restore_as_is(Interp& I);
void sem_store_restore_mbr_track(Interp& I, int kind);
void sem_update_archive_in_database(Interp& I);
void sem_check_archive_integrity(Interp& I);

// Archive value functions.
int32_t sem_archive_query(Interp& I, int which, const std::string& location, const std::string& password,
                          int32_t part);

// SETTINGS
void sem_load_settings(Interp& I);
void sem_save_settings(Interp& I);
// A byte entry of the record: a switch (1 ON, else 0) or a number cut to the field's width.
void sem_set_setting(Interp& I, const char* keyword, uint32_t offset, uint32_t width, int32_t value, bool is_switch);
void sem_set_compression_level(Interp& I, int32_t level);
void sem_set_hdd_raw_process_setting(Interp& I, int32_t value);
void sem_set_text_setting(Interp& I, const char* keyword, uint32_t offset, uint32_t capacity, const std::string& text);
void sem_set_hot_backup_setting(Interp& I, int32_t mode);
void sem_set_temp_drive_setting(Interp& I, const std::string& text);
void sem_set_filenames_encoding(Interp& I, int utf8);

}  // namespace scripts
