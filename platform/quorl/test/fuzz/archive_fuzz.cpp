// The archive reader over outside bytes: open with a password, walk every object.
// Run without a corpus folder, the target makes its own next to itself and fills it with the seeds
// of archive_seeds.h, so that every run starts from real archives (inputs it finds stay there).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../src/archive_file.h"
#include "archive_seeds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') return 0;  // a corpus folder or an input given: used as it is
  }
  const std::string self = (*argv)[0];
  const size_t slash = self.rfind('/');
  static std::string corpus = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/fuzz_quorl_archive.corpus";
  ::mkdir(corpus.c_str(), 0755);
  if (quorl::archive::seeds::Write(corpus) == 0) {
    std::fprintf(stderr, "archive_fuzz: no seed could be written to %s\n", corpus.c_str());
    return 0;
  }
  static std::vector<char*> args(*argv, *argv + *argc);
  args.push_back(corpus.data());
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/archive_fuzz." + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  quorl::archive::Reader rd;
  quorl::archive::Result r = rd.open(path, "pw");
  quorl::archive::Object o;
  for (int i = 0; r == quorl::archive::kFine && !rd.ended() && i < 10000; ++i) r = rd.next(o);
  return 0;
}
