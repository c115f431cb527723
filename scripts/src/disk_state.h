// The disk and partition statements' state: the search that a selection or a designator names,
// run once the statement knows its disk.
#pragma once
#include <cstdint>
#include <string>

namespace scripts {

struct PendingSearch {
  int what = 0;
  int32_t number = 0;
  std::string text;
};

struct DiskState {
  PendingSearch pending;

  void setPending(int what, int32_t number, std::string* text = nullptr) {
    pending.what = what;
    pending.number = number;
    pending.text = text ? *text : std::string();
  }
};

}  // namespace scripts
