// nolvara-devserver: the control-server simulator of the tests and the demo.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "base/build_settings.h"
#include "faults.h"
#include "front.h"
#include "keys.h"
#include "request_log.h"

namespace {

using namespace nolvara::devserver;

// Printed on stdout for --help and on stderr with every command-line error.
constexpr const char* kUsage =
    "usage: nolvara-devserver [--port N] [--cdn-port N] [--admin-port N] [--keys DIR]\n"
    "                         [--data DIR] [--fault SPEC]... [--verbose]\n"
    "  --port N        direct HTTPS listener (default 8443; 0: any free port)\n"
    "  --cdn-port N    CDN front with the sealed route (default 8444)\n"
    "  --admin-port N  loopback admin listener, plain HTTP (default 8445)\n"
    "  --keys DIR      tls-key.pem, tls-cert.pem, envelope-key.pem, update-key.pem\n"
    "  --data DIR      installer files, the update offer and the server state\n"
    "                  (default: a temporary folder removed on exit)\n"
    "  --fault SPEC    KIND[,KEY=VALUE]... or a JSON object, e.g.\n"
    "                  status,path=/v1/config,status=503,error=internal,count=1\n"
    "  --verbose       one line per request on standard error\n"
    "Every listener binds 127.0.0.1 only. Prints one line per listener, then \"ready\".\n";

// Exit status 2 marks a command-line error; an empty problem prints only the usage text.
int usage(const std::string& problem) {
    if (!problem.empty())
        std::fprintf(stderr, "nolvara-devserver: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// Accepts only 0 to 65535, with 0 asking for an ephemeral port: "70000" and "-1" both give
// nullopt, as does text parseInt rejects.
std::optional<int> port(const std::string& text) {
    auto value = parseInt(text);
    if (!value || *value < 0 || *value > 65535)
        return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace

int main(int argc, char** argv) {
    int directPort = 8443;
    int cdnPort = 8444;
    int adminPort = 8445;
    std::string keysDir = nolvara::settings::kDevserverKeysDir;
    std::string dataDir;
    bool verbose = false;
    std::vector<Fault> initialFaults;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--verbose" || arg == "-v") {
            verbose = true;
            continue;
        }
        // Every option left at this point takes a value, so a last argument is reported by name: a
        // trailing "--keys" gives "--keys needs a value", a trailing "--foo" gives "unknown option
        // --foo".
        if (i + 1 >= args.size())
            return usage(arg == "--port" || arg == "--cdn-port" || arg == "--admin-port" ||
                                 arg == "--keys" || arg == "--data" || arg == "--fault"
                             ? arg + " needs a value"
                             : "unknown option " + arg);
        // Takes the next argument as the value whatever it looks like, so "--keys --verbose" sets
        // the keys folder to "--verbose".
        const std::string& value = args[++i];
        if (arg == "--port" || arg == "--cdn-port" || arg == "--admin-port") {
            auto number = port(value);
            if (!number)
                return usage(arg + " needs a port number 0 to 65535");
            (arg == "--port" ? directPort : arg == "--cdn-port" ? cdnPort : adminPort) = *number;
        } else if (arg == "--keys") {
            keysDir = value;
        } else if (arg == "--data") {
            dataDir = value;
        } else if (arg == "--fault") {
            // A malformed spec becomes a usage error with exit status 2 before any folder or
            // listener is set up.
            try {
                initialFaults.push_back(parseFaultSpec(value));
            } catch (const FaultError& e) {
                return usage(std::string("bad --fault: ") + e.what());
            }
        } else {
            return usage("unknown option " + arg);
        }
    }

    // Requests from clients that went away must not kill the server; the terminating signals
    // are taken by the main thread alone, so the listener threads start with them blocked.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    bool temporaryData = false;
    if (dataDir.empty()) {
        // mkdtemp replaces the trailing XXXXXX in place, which is why it writes through
        // pattern.data() and pattern then holds the created path.
        std::string pattern = (std::filesystem::temp_directory_path() / "nolvara-devserver-XXXXXX");
        if (!mkdtemp(pattern.data())) {
            std::perror("nolvara-devserver: temporary folder");
            return 1;
        }
        dataDir = pattern;
        temporaryData = true;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(dataDir, ec);
        // The error from create_directories is ignored; this check decides, and it also accepts a
        // folder that already exists.
        if (!std::filesystem::is_directory(dataDir)) {
            std::fprintf(stderr, "nolvara-devserver: cannot use the data folder %s\n",
                         dataDir.c_str());
            return 1;
        }
    }

    // Keys load first, so a bad keys folder fails before anything binds. Front holds references,
    // so backend, faults and log are declared before it in this scope.
    try {
        KeyMaterial keys = loadKeys(keysDir);
        Backend backend(keys, dataDir);
        FaultBook faults;
        for (Fault& fault : initialFaults)
            faults.add(std::move(fault));
        RequestLog log;
        Front front(keys, backend, faults, log, verbose);
        front.start(directPort, cdnPort, adminPort);

        // Prints the ports actually bound, so a requested 0 shows the real number. The flush sends
        // the lines and "ready" at once even when stdout is a pipe and fully buffered.
        std::printf("direct https://127.0.0.1:%d\n", front.directPort());
        std::printf("cdn https://127.0.0.1:%d\n", front.cdnPort());
        std::printf("admin http://127.0.0.1:%d\n", front.adminPort());
        std::printf("ready\n");
        std::fflush(stdout);

        int received = 0;
        // Waits for one of the signals blocked above and reports which one arrived.
        sigwait(&stopSignals, &received);
        if (verbose)
            std::fprintf(stderr, "devserver: stopping (signal %d)\n", received);
        // Listener threads may be parked in stalls or keep-alive waits; nothing is left to
        // save (state is written as it changes), so leave without waiting for them.
        faults.stopping();
        if (temporaryData) {
            std::error_code ec;
            std::filesystem::remove_all(dataDir, ec);
        }
        std::fflush(stderr);
        // _exit runs no destructors and does not flush stdio, so the temporary folder is removed
        // and stderr is flushed by hand before it.
        _exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nolvara-devserver: %s\n", e.what());
        if (temporaryData) {
            std::error_code ec;
            std::filesystem::remove_all(dataDir, ec);
        }
        return 1;
    }
}
