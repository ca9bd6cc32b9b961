#pragma once

#include <functional>
#include <string>

namespace test_support {

// A scratch directory removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Runs fn in a forked child and returns its exit status, or 128 + signal when it was killed.
// The child ends with _exit, so nothing of the parent's state is flushed or destroyed twice.
int RunInChild(const std::function<int()> &fn);

// Moves the calling process into a mount namespace of its own, with every mount private, so
// that fixture files can be bound over system paths without the host seeing them.
// Returns false (with errno) when the kernel refuses.
bool EnterPrivateMountNamespace();

// Binds the file or directory src over dst (which must exist). Returns false on failure.
bool BindOver(const std::string &src, const std::string &dst);

// Polls done every 2 ms until it holds (true) or timeout_ms have passed (false).
bool WaitFor(const std::function<bool()> &done, int timeout_ms);

void WriteFile(const std::string &path, const std::string &content);
std::string ReadFile(const std::string &path);
// The content of a gzip file, decompressed ("" when gzip cannot read it).
std::string ReadGzipFile(const std::string &path);

} // namespace test_support
