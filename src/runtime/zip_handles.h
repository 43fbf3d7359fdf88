// The libzip handles an archive reader holds, closed when their scope ends, and the read-only open
// every reader starts with. Header only: a library that includes it links libzip itself.
#pragma once

#include <zip.h>

#include <string>

namespace pelora {

// The archive, closed without writing (zip_discard) when the scope ends.
struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za != nullptr) zip_discard(za);
  }
};

// One entry opened for reading, closed when the scope ends.
struct ZipEntryFile {
  zip_file_t* f = nullptr;
  ~ZipEntryFile() {
    if (f != nullptr) zip_fclose(f);
  }
};

// Opens `path` read-only into `ar`; false, with libzip's reason in `why`, when it cannot.
inline bool OpenZipForReading(const std::string& path, ZipArchive& ar, std::string& why) {
  int zerr = 0;
  ar.za = zip_open(path.c_str(), ZIP_RDONLY, &zerr);
  if (ar.za != nullptr) return true;
  zip_error_t e;
  zip_error_init_with_code(&e, zerr);
  why = zip_error_strerror(&e);
  zip_error_fini(&e);
  return false;
}

}  // namespace pelora
