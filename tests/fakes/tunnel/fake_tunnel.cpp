// Fake tunnel program for the engine's tests.
//
// Command line as the engine gives it: run -c stdin -D FOLDER. Everything happens in FOLDER:
//   fake-args.txt    written at start: one argument per line
//   fake-cwd.txt     the working folder
//   fake-pid.txt     the process id
//   fake-config.json standard input, read to its end before the script runs
//   fake-script.txt  what to do next, one command per line (missing: stay up until killed):
//     out TEXT       TEXT and a line feed on standard output
//     err TEXT       TEXT and a line feed on standard error
//     raw-out TEXT   TEXT with \r \n \\ \xHH escapes, no line feed added (raw-err likewise)
//     sleep MS       pause
//     exit CODE      end with that exit code
//     hang           stay up until killed
//     wait-file NAME wait until the file NAME appears in FOLDER (lets a test pick the moment)
//   Blank lines and lines starting with # are skipped. The end of the script is exit 0.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == 'r') {
            out += '\r';
        } else if (next == 'n') {
            out += '\n';
        } else if (next == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += next;
        }
    }
    return out;
}

void emit(std::FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    std::string args;
    for (int i = 1; i < argc; ++i) {
        args += std::string(argv[i]) + "\n";
        if (std::string(argv[i]) == "-D" && i + 1 < argc) {
            folder = argv[i + 1];
        }
    }
    if (folder.empty()) {
        std::fprintf(stderr, "FATAL[0000] fake tunnel: no -D folder\n");
        return 3;
    }
    const std::string base = folder + "/";
    writeFile(base + "fake-args.txt", args);
    char cwd[4096] = {};
    writeFile(base + "fake-cwd.txt", getcwd(cwd, sizeof cwd) ? cwd : "");
    writeFile(base + "fake-pid.txt", std::to_string(getpid()));

    const std::string config((std::istreambuf_iterator<char>(std::cin)),
                             std::istreambuf_iterator<char>());
    writeFile(base + "fake-config.json", config);

    std::ifstream script(base + "fake-script.txt");
    if (!script) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    std::string line;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "out") {
            emit(stdout, rest + "\n");
        } else if (command == "err") {
            emit(stderr, rest + "\n");
        } else if (command == "raw-out") {
            emit(stdout, unescape(rest));
        } else if (command == "raw-err") {
            emit(stderr, unescape(rest));
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
        } else if (command == "exit") {
            return std::atoi(rest.c_str());
        } else if (command == "wait-file") {
            while (!std::ifstream(base + rest)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (command == "hang") {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        } else {
            std::fprintf(stderr, "fake tunnel: unknown command %s\n", command.c_str());
            return 4;
        }
    }
    return 0;
}
