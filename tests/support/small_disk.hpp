#pragma once
// A small file system of its own (tmpfs) mounted at a directory, to run out of space for real:
// fill() takes every free byte, so the next write that needs one fails with "No space left on
// device". Mounting needs the right to (root, as the test session runs); without it mounted()
// is false and the caller skips. Unmounted when it goes.
#include <cstddef>
#include <filesystem>
#include <string>

namespace vantrelo::testing {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why it could not be mounted.
  const std::string& error() const { return error_; }
  // Takes every free byte with a filler file.
  void fill();
  // Gives them back.
  void free_space();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace vantrelo::testing
