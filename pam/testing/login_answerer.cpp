// The sudo test's stand-in for Norvanta: the real login requests backend of an account, answering
// every request with a fixed password or declining it, until it is ended (SIGTERM) or its time
// is up. It drops to the account first, as Norvanta runs as the user.
//   login_answerer USER (--password TEXT | --decline) [SECONDS]
// Prints "listening" once the socket is up.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "linux/serial_queue.h"
#include "linux/unix_login_requests.h"

int main(int argc, char** argv) {
    using namespace norvanta;
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: login_answerer USER (--password TEXT | --decline) [SECONDS]\n");
        return 2;
    }
    const passwd* account = ::getpwnam(argv[1]);
    if (account == nullptr) return 2;
    const bool declines = std::strcmp(argv[2], "--decline") == 0;
    if (!declines && (std::strcmp(argv[2], "--password") != 0 || argc < 4)) return 2;
    const std::string password = declines ? "" : argv[3];
    const int next = declines ? 3 : 4;
    const int seconds = argc > next ? std::atoi(argv[next]) : 60;
    if (::setgroups(0, nullptr) != 0 || ::setgid(account->pw_gid) != 0 ||
        ::setuid(account->pw_uid) != 0) {
        std::perror("login_answerer: cannot become the account");
        return 1;
    }
    const std::string runtime = "/run/user/" + std::to_string(account->pw_uid);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto queue = std::make_shared<SerialQueue>("com.corvellian.norvanta.test-answerer");
    auto log = std::make_shared<StandardErrorLogSink>();
    auto requests = std::make_shared<UnixLoginRequests>(queue, log);
    std::promise<bool> listening;
    queue->async([&] {
        requests->start(LoginRequests::Delegate{
            .onListening = [&](const Result<void>& result) { listening.set_value(bool(result)); },
            .onRequest =
                [&](LoginRequests::RequestID id, const LoginRequest&) {
                    if (declines) {
                        requests->decline(id);
                    } else {
                        requests->answer(id, SecretBytes(asBytes(password)));
                    }
                },
            .onGone = nullptr,
        });
    });
    if (!listening.get_future().get()) return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    timespec limit{seconds, 0};
    (void)sigtimedwait(&signals, nullptr, &limit);
    std::promise<void> stopped;
    queue->async([&] {
        requests.reset();
        stopped.set_value();
    });
    stopped.get_future().wait();
    return 0;
}
