#pragma once
// The fsync cases every "write a temporary file, sync it, rename it, sync the directory" routine
// must pass: a failed directory sync fails the publication, a directory that cannot be synced
// (EINVAL) does not, and a failed sync of the temporary file fails it.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/fsync_fault.h"

namespace corvane::testing {

// publish(path) writes "payload" to path through the routine under test and returns its status
// (anything with ok() and error().to_string()). The temporary file is path + ".tmp".
template <class Publish>
void expect_publication_follows_sync_faults(const char* dir_prefix, Publish publish) {
  struct Case {
    const char* name;
    bool on_dir;  // else the temporary file
    int err;
    bool ok;
  };
  const Case cases[] = {
      {"directory EIO", true, EIO, false},
      {"directory EINVAL (cannot sync directories)", true, EINVAL, true},
      {"file EIO", false, EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(dir_prefix) + "-XXXXXX")).string();
    const std::string dir = std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
    const std::string path = dir + "/OUT";
    FsyncFault fault(c.on_dir ? dir : path + ".tmp", c.err);
    auto st = publish(path);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().to_string());
    EXPECT_GT(fault.hits(), 0);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace corvane::testing
