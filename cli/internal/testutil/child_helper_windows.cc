// A child program for the Windows child-process runner's tests; its first
// argument names what it does.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void writeOut(HANDLE h, const std::string& s) {
  DWORD put = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &put, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cat") {
    // Copies standard input, says "oops" on standard error, exits with the
    // number given.
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
      writeOut(out, std::string(buf, got));
    }
    writeOut(GetStdHandle(STD_ERROR_HANDLE), "oops\n");
    return argc > 2 ? std::atoi(argv[2]) : 0;
  }
  if (mode == "args") {
    // Each argument after the mode in brackets, one a line.
    for (int i = 2; i < argc; ++i) writeOut(out, "[" + std::string(argv[i]) + "]\n");
    return 0;
  }
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      writeOut(out, std::string(argv[i]) + "=" + (v ? v : "(unset)") + "\n");
    }
    return 0;
  }
  if (mode == "sleep") {
    writeOut(out, "ready\n");
    Sleep(30000);
    return 0;
  }
  return 64;
}
