// LocalRadio: the Bluetooth peripheral role over a Unix-domain socket, so that the application
// can run on a desktop without a radio and other processes of the same user (a phone simulator)
// can be its centrals. LocalRadioCentral is the other end.
//
// The application owns one LocalRadio and makes one manager from it. The manager binds a
// stream socket (by default $XDG_RUNTIME_DIR/norvanta/radio.sock, in a directory it creates 0700
// and otherwise requires to be ours and 0700) and is poweredOn while it listens. When the socket
// cannot be set up it reports another state, with a log line saying why: unauthorized when the
// directory is not ours or not private, or the system denied access; unsupported for everything
// else (no runtime directory, a path too long, another live peripheral on the socket). A socket
// file left by a process that died is replaced; anything else at the path is left alone. Whether
// a socket is stale is asked without blocking: a listener whose backlog stays full for half a
// second (a wedged process) counts as alive, so its socket stays and start-up fails.
//
// Services and the advertisement are recorded and answered. Connections wait in the listen
// backlog until advertising starts; each central then sends `connect` and gets `accept` with
// its identifier (fresh per connection), the local name, the service UUIDs and the published
// characteristics. The record format is in local_radio_records.h. At most maximumCentrals
// connections are served; a connection that sends no `connect` within handshakeTimeout of being
// taken is closed. When every slot is taken, a new connection still gets in: it pushes out the
// oldest connection that has not sent `connect`, or failing that the oldest central that has
// held no subscription for handshakeTimeout since its `connect`; only a table of subscribed or
// newly connected centrals makes it wait in the backlog.
//
// Like a radio stack, the manager: refuses updateValue with queueFull while
// transmitQueueCapacity notifications wait to be taken by the sockets, and says "ready" once one
// leaves after a refusal; drops (but accepts) a value longer than the central's maximum update
// value length or for a central not subscribed to that characteristic; answers each write batch
// once, through the first request; turns a closed connection into an unsubscription of every
// characteristic that central held, followed by the notice that the central is gone. Only processes
// that pass `isPeerAllowed` (by default: the same effective user, read with SO_PEERCRED) may
// connect. A central that sends a malformed or oversized record, breaks the record order, keeps
// more than maximumOutstandingBatches batches unanswered, or takes nothing from its socket for
// stallTimeout while notifications wait for it, is disconnected with a log line; the others go on.
// Each central's input buffer holds at most two records, and at most maximumPendingDeliveries of
// its events wait on the main queue (then its socket is not read until they ran).
//
// Socket I/O runs on a thread of the manager's own (poll, woken through an eventfd); every
// delegate callback runs on the injected main queue. Destroying the manager stops the thread,
// closes every socket and removes the socket file; callbacks still queued then do nothing.
// The manager's calls and its destruction belong to the main queue's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/result.h"
#include "platform/bluetooth.h"
#include "platform/dispatch.h"
#include "platform/log_sink.h"

namespace norvanta {

enum class LocalRadioError {
    noRuntimeDirectory = 1,
    pathTooLong,
    // The socket's directory is not a directory, not ours, or open to others.
    directoryNotPrivate,
    // Something that is not a stale socket of ours sits at the socket path.
    pathInUse,
    // A live peripheral answers on the socket already.
    socketInUse,
    // A process listens on the socket but takes no connections (its backlog stays full).
    socketNotAccepting,
};

template <>
struct ErrorCaseNames<LocalRadioError> {
    static constexpr const char* category = "LocalRadioError";
    static constexpr std::array names{"noRuntimeDirectory", "pathTooLong", "directoryNotPrivate",
                                      "pathInUse",          "socketInUse", "socketNotAccepting"};
};

// Who is on the other end of a connection, as the kernel saw it at connect time.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The default admission rule: the peer runs as our effective user.
bool isSameUser(const PeerCredentials& peer, uid_t ourUid);

// $XDG_RUNTIME_DIR/norvanta/radio.sock; noRuntimeDirectory when the variable is unset or not
// absolute.
Result<std::string> defaultLocalRadioSocketPath();

// Creates `directory` with mode 0700 if it is missing (its parent must exist), then checks that
// it is a directory (not a symbolic link), owned by our effective user, with mode 0700.
Result<void> preparePrivateDirectory(const std::string& directory);

struct LocalRadioOptions {
    // Empty: defaultLocalRadioSocketPath().
    std::string socketPath;
    std::size_t transmitQueueCapacity = 64;
    std::size_t maximumCentrals = 16;
    std::size_t maximumPendingDeliveries = 64;
    double stallTimeout = 5.0;
    // Seconds a new connection has to send `connect`.
    double handshakeTimeout = 2.0;
    // SO_SNDBUF of each central's socket; 0 keeps the system's default.
    int sendBufferBytes = 0;
    // Empty: isSameUser with geteuid().
    std::function<bool(const PeerCredentials&)> isPeerAllowed;
};

class LocalRadio final : public BluetoothPlatform {
public:
    LocalRadio(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
               LocalRadioOptions options = {});

    std::unique_ptr<PeripheralManager> makePeripheralManager(
        PeripheralManagerDelegate& delegate) override;

private:
    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<LogSink> log_;
    LocalRadioOptions options_;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::LocalRadioError)
