// The settings rewrite over any file and any script path: the path must stay text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "LaunchKV.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The first zero byte parts the path from the settings; without one the whole input is the path.
  size_t split = input.find('\0');
  std::string path = split == std::string::npos ? input : input.substr(0, split);
  std::string settings = split == std::string::npos ? std::string() : input.substr(split + 1);

  std::string text = xml_text(path);
  // A bare sign of these could end the element or split its line.
  if (text.find_first_of("<>\r\n") != std::string::npos) std::abort();

  std::string after = with_script_directory(settings, path);
  size_t lines_before = 0, lines_after = 0;
  for (char c : settings) lines_before += c == '\n';
  // A last line without a break gains one in the rewrite, so "a\nb" counts as two.
  if (!settings.empty() && settings.back() != '\n') ++lines_before;
  for (char c : after) lines_after += c == '\n';
  if (lines_before != lines_after) std::abort();
  return 0;
}
