// Stand-in for the Windows command-line tools (cmd, reg, tzutil, tasklist, taskkill, rundll32,
// powershell, schtasks, netsh). One program, installed under every tool name; the name it was
// started under is the tool. It records each call and answers from files that the test wrote.
//
// Folder (environment variable NOLVARA_FAKE_TOOLS_DIR):
//   calls.log                       one line per call, appended (see appendRecord for the format)
//   answers/<tool>/queue/<k>/       the k-th queued answer, served once, in order
//   answers/<tool>/default/         the answer once the queue is used up
//   answers/<tool>/consumed         how many queued answers were served
//   release/<tool>                  present: held calls of that tool may answer
// An answer folder holds optional files: stdout, stderr (bytes), exit (decimal, default 0),
// delay_ms (decimal), hold (present: wait for release/<tool>). No answer at all: exit 0, no output.
//
// Plain C++ and POSIX only: it must not depend on the libraries under test.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

long readNumber(const fs::path& path, long fallback) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return fallback;
    }
    try {
        return std::stol(readFile(path));
    } catch (...) {
        return fallback;
    }
}

// Bytes outside printable ASCII, '%', and the separators are written as %XX so that every
// record is one line and every field comes back exactly.
std::string encode(const std::string& bytes) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string toolName(const char* argv0) {
    std::string name = fs::path(argv0).filename().string();
    const std::string exe = ".exe";
    if (name.size() > exe.size() && name.compare(name.size() - exe.size(), exe.size(), exe) == 0) {
        name.resize(name.size() - exe.size());
    }
    return name;
}

std::string readAllStdin() {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return data;
}

// Record: tool TAB cwd TAB stdin [TAB argument]... NEWLINE, every field encoded.
void appendRecord(const fs::path& dir, const std::string& tool, const std::string& input, int argc,
                  char** argv) {
    std::error_code ec;
    std::string line =
        encode(tool) + '\t' + encode(fs::current_path(ec).string()) + '\t' + encode(input);
    for (int i = 1; i < argc; ++i) {
        line += '\t';
        line += encode(argv[i]);
    }
    line += '\n';
    std::ofstream out(dir / "calls.log", std::ios::binary | std::ios::app);
    out << line;
}

// Picks the answer folder for this call and consumes a queued answer when there is one.
fs::path pickAnswer(const fs::path& dir, const std::string& tool) {
    const fs::path base = dir / "answers" / tool;
    std::error_code ec;
    const long consumed = readNumber(base / "consumed", 0);
    const fs::path queued = base / "queue" / std::to_string(consumed + 1);
    if (fs::is_directory(queued, ec)) {
        writeFile(base / "consumed", std::to_string(consumed + 1));
        return queued;
    }
    return base / "default";
}

}  // namespace

int main(int argc, char** argv) {
    const char* dirText = std::getenv("NOLVARA_FAKE_TOOLS_DIR");
    if (dirText == nullptr || *dirText == '\0') {
        std::cerr << "fake windows tool: NOLVARA_FAKE_TOOLS_DIR is not set\n";
        return 126;
    }
    const fs::path dir(dirText);
    const std::string tool = toolName(argv[0]);
    const std::string input = readAllStdin();

    fs::path answer;
    {
        // Calls may run at the same time: the log and the queue change under one lock.
        const int lock = ::open((dir / "lock").c_str(), O_CREAT | O_RDWR, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            std::cerr << "fake windows tool: cannot lock " << dir << "\n";
            return 126;
        }
        appendRecord(dir, tool, input, argc, argv);
        answer = pickAnswer(dir, tool);
        ::close(lock);
    }

    std::error_code ec;
    if (fs::exists(answer / "hold", ec)) {
        while (!fs::exists(dir / "release" / tool, ec)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (const long delay = readNumber(answer / "delay_ms", 0); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    const std::string out = readFile(answer / "stdout");
    const std::string err = readFile(answer / "stderr");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return static_cast<int>(readNumber(answer / "exit", 0));
}
