// norvanta-phone: the companion simulator, a stand-in for the phone app on the same computer.
//
// It is a Phone speaking through a central of the local radio (the application's Unix-domain
// socket), or with --radio bluez through a BlueZ central, over the air to a computer whose
// Norvanta publishes its service through BlueZ. `pair` reads a pairing code (from the URL, a PNG
// image or the screen), sends the pair request and confirms the key the Mac provisions; `run` stays
// connected, greets, confirms new keys and answers password requests; `unpair` ends the pairing.
// What it keeps between runs (its identity's private keys, its phone ID, the Mac's keys and the
// provisioned key) lives in one file of a private state directory. It prints each message it sends
// and receives by name only, never a key. Usage errors exit 2, runtime errors 1.
//
// Everything runs on the Qt event loop of the main thread (the centrals' main queue);
// SIGINT and SIGTERM arrive there through a signalfd, and the answers of `--approve ask` through
// a notifier on standard input.
#include <png.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <zbar.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "crypto/crypto.h"
#include "linux/bluez_central.h"
#include "linux/process_hardening.h"
#include "linux/qt_main_queue.h"
#include "local_radio/local_radio_central.h"
#include "phone/phone.h"
#include "phone/phone_state_file.h"
#include "phone/request_deciders.h"
#include "platform/dispatch.h"
#include "platform/log_sink.h"
#include "protocol/framing.h"
#include "protocol/identity.h"
#include "protocol/json_coding.h"
#include "protocol/messages.h"
#include "protocol/pairing.h"

namespace norvanta {
namespace {

namespace fs = std::filesystem;

constexpr int exitRuntime = 1;
constexpr int exitUsage = 2;
// How long a finished command waits for the Mac to take its last writes before it leaves.
constexpr double writeDrainSeconds = 3;

const char* const usageText =
    R"(usage: norvanta-phone COMMAND [OPTIONS]

  pair (--url URL | --image PNG_FILE | --scan-screen) [--name NAME] [--timeout SECONDS]
                              pair with the Mac showing the code; exit once the key is confirmed
  run (--approve auto|ask | --decline) [--once]
                              stay connected and answer the Mac's password requests
  unpair                      tell the Mac to forget this phone, and forget the Mac

options of every command:
  --radio local|bluez         how to reach the Mac: its local socket (the default), or over
                              Bluetooth LE through BlueZ, to the first computer advertising
                              Norvanta's service
  --socket PATH               the Mac's socket (default $XDG_RUNTIME_DIR/norvanta/radio.sock)
  --bus ADDRESS               with --radio bluez: the D-Bus bus of bluetoothd (default the system
                              bus)
  --state DIR                 this phone's state directory
                              (default $XDG_STATE_HOME/norvanta-phone, ~/.local/state/norvanta-phone)
  --kind iphone|ipad          the kind of device this phone says it is (default iphone)
  --biometry faceid|touchid   the biometry it says guards its key (default faceid)
)";

// Ends the process with code 2 and does not return, so callers may go on as if the check had
// passed. Standard output is flushed first so that earlier progress lines appear before the error.
[[noreturn]] void usage(const std::string& message) {
    std::cout.flush();
    std::cerr << "norvanta-phone: " << message << "\n\n" << usageText;
    std::exit(exitUsage);
}

void printError(const std::string& message) {
    std::cout.flush();
    std::cerr << "norvanta-phone: " << message << std::endl;
}

// std::exit runs no destructors of local objects: a Session on the stack is not torn down and
// pending writes are not drained. Paths that must let the Mac take a last message go through
// Session::finish instead.
[[noreturn]] void fatal(const std::string& message) {
    printError(message);
    std::exit(exitRuntime);
}

// std::endl flushes each line, so a program reading the output through a pipe sees a step when it
// happens.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

// --- Command line -------------------------------------------------------------------------------

class Options {
public:
    // Parses everything after the command word. `valued` names the options that take the next
    // argument, `flags` those that stand alone; both are written without the leading dashes. Any
    // error ends the program through usage, so a constructed Options holds only known options,
    // each given once.
    Options(int argc, char** argv, const std::set<std::string>& valued,
            const std::set<std::string>& flags) {
        // argv[0] is the program and argv[1] the command. For `run --approve ask --once`, i = 2
        // reads approve and takes argv[3] as its value, then i = 4 reads the flag once.
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (!arg.starts_with("--")) usage("unexpected argument " + arg);
            const std::string name = arg.substr(2);
            if (flags.contains(name)) {
                if (!flags_.insert(name).second) usage("option " + arg + " given twice");
            } else if (valued.contains(name)) {
                if (i + 1 >= argc) usage("option " + arg + " needs a value");
                // The increment steps over the value, which is taken as it stands even when it
                // begins with dashes. emplace leaves an existing entry alone and reports false,
                // which is how a repeated option is noticed.
                if (!values_.emplace(name, argv[++i]).second) {
                    usage("option " + arg + " given twice");
                }
            } else {
                usage("unknown option " + arg);
            }
        }
    }
    std::optional<std::string> get(const std::string& name) const {
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    // Covers flags and valued options alike, so pair can count its three code sources in one way
    // although scan-screen takes no value.
    bool has(const std::string& name) const {
        return flags_.contains(name) || values_.contains(name);
    }

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
};

const std::set<std::string> commonOptions{"socket", "state", "kind", "biometry", "radio", "bus"};

// Takes its set by value and adds the shared options to that copy; commonOptions itself stays
// unchanged.
std::set<std::string> with(std::set<std::string> more) {
    more.insert(commonOptions.begin(), commonOptions.end());
    return more;
}

// A missing option gets its default; any other spelling, including different case, is a usage
// error.
DeviceTraits parseTraits(const Options& options) {
    DeviceTraits traits;
    const auto kind = options.get("kind").value_or("iphone");
    if (kind == "iphone") {
        traits.kind = DeviceTraits::Kind::iPhone;
    } else if (kind == "ipad") {
        traits.kind = DeviceTraits::Kind::iPad;
    } else {
        usage("--kind must be iphone or ipad");
    }
    const auto biometry = options.get("biometry").value_or("faceid");
    if (biometry == "faceid") {
        traits.biometry = DeviceTraits::Biometry::faceID;
    } else if (biometry == "touchid") {
        traits.biometry = DeviceTraits::Biometry::touchID;
    } else {
        usage("--biometry must be faceid or touchid");
    }
    return traits;
}

// An unset variable and an empty one both come back as an empty string, so callers test just for
// empty.
std::string nonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// True for --radio bluez; the local radio is the default.
bool wantsBluez(const Options& options) {
    // Also checks that the radio options fit together: --bus with the local radio and --socket
    // with BlueZ are usage errors. Both pair and runPaired reach this through macPlace before they
    // block signals or touch stored state.
    const auto radio = options.get("radio").value_or("local");
    if (radio != "local" && radio != "bluez") usage("--radio must be local or bluez");
    if (radio == "local" && options.has("bus")) usage("--bus is for --radio bluez");
    if (radio == "bluez" && options.has("socket")) usage("--socket is for --radio local");
    return radio == "bluez";
}

// Where the Mac is, as the messages name it.
std::string macPlace(const Options& options);

std::string socketPath(const Options& options) {
    if (auto path = options.get("socket")) return *path;
    const std::string runtime = nonEmptyEnvironment("XDG_RUNTIME_DIR");
    if (runtime.empty()) fatal("XDG_RUNTIME_DIR is not set; give the Mac's socket with --socket");
    return runtime + "/norvanta/radio.sock";
}

// With BlueZ the result is a label for messages, not a path. XDG_RUNTIME_DIR is then not
// consulted, so it may be unset.
std::string macPlace(const Options& options) {
    return wantsBluez(options) ? "the Mac over Bluetooth" : socketPath(options);
}

// Looks at --state, then XDG_STATE_HOME, then HOME. With XDG_STATE_HOME=/data the result is
// /data/norvanta-phone; with XDG_STATE_HOME=data it falls through to the path under HOME.
fs::path stateDirectory(const Options& options) {
    if (auto path = options.get("state")) return *path;
    const std::string stateHome = nonEmptyEnvironment("XDG_STATE_HOME");
    // XDG base directories count only when absolute; a relative value is ignored.
    if (!stateHome.empty() && stateHome.front() == '/')
        return fs::path(stateHome) / "norvanta-phone";
    const std::string home = nonEmptyEnvironment("HOME");
    if (home.empty()) fatal("neither XDG_STATE_HOME nor HOME is set; give --state");
    return fs::path(home) / ".local/state/norvanta-phone";
}

double parseSeconds(const std::string& text) {
    char* end = nullptr;
    // strtod reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would otherwise look like a failure.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The empty text needs its own test because strtod then leaves `end` on the terminator, as a
    // full parse does. `30s` fails because `end` stops at the s, and `!(value > 0)` also turns
    // away NaN, for which every comparison is false.
    if (text.empty() || *end != '\0' || errno != 0 || !(value > 0) || value > 86400) {
        usage("--timeout must be a number of seconds above 0");
    }
    return value;
}

// --- State --------------------------------------------------------------------------------------

// The value of a state operation, or the end of the program with its reason.
template <class T>
T orFatal(Result<T, std::string> result) {
    if (!result) fatal(result.error());
    // A void result has nothing to move out, so this statement is compiled only for other types.
    // Moving lets T be a type that cannot be copied.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// --- Reading codes ------------------------------------------------------------------------------

// Every QR code's text in an 8-bit grey image of `width` × `height` with rows `width` apart.
std::vector<std::string> decodeQRCodes(const std::vector<std::uint8_t>& pixels, unsigned width,
                                       unsigned height) {
    // The zbar objects are C handles; each unique_ptr pairs one with its destroy function, so
    // every return path releases them.
    std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)>
        scanner(zbar::zbar_image_scanner_create(), &zbar::zbar_image_scanner_destroy);
    // ZBAR_NONE addresses all symbologies at once. Everything is switched off first and QR
    // switched on after it; in the opposite order this call would disable QR again.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // The text as it is, without a guess at its character set.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> image(
        zbar::zbar_image_create(), &zbar::zbar_image_destroy);
    // Y800 is zbar's name for one grey byte per pixel, the layout both callers prepare.
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), width, height);
    // The null cleanup handler leaves the pixels with the caller. zbar reads them in place, so the
    // vector must stay unchanged until the scan is over.
    zbar::zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
    std::vector<std::string> texts;
    // Zero means no symbol was found and a negative count means the scan failed; both give an
    // empty list, which pickCode reports as no code found.
    if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) return texts;
    for (auto* symbol = zbar::zbar_image_first_symbol(image.get()); symbol;
         symbol = zbar::zbar_symbol_next(symbol)) {
        // The text is copied with its explicit length, so it outlives the image that owns the
        // symbol and may contain zero bytes.
        texts.emplace_back(zbar::zbar_symbol_get_data(symbol),
                           zbar::zbar_symbol_get_data_length(symbol));
    }
    return texts;
}

// The first code that reads as a pairing invite; otherwise the first code, which will fail to
// read as one and say why.
std::string pickCode(const std::vector<std::string>& codes, const std::string& where) {
    // `where` goes into the message only: a file path or "the screen".
    if (codes.empty()) fatal("no QR code found in " + where);
    // An image may hold several codes. With a web link first and a pairing invite second, the
    // second is returned; with the web link alone, that link is returned and pair rejects it with
    // the parser's reason.
    for (const auto& code : codes) {
        if (PairingInvite::fromURL(code)) return code;
    }
    return codes.front();
}

std::string codeFromImage(const std::string& path) {
    png_image png{};
    // libpng's simplified API requires the version to be set before the first call; the braces
    // above zero the other fields.
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        fatal("cannot read the image " + path + ": " + png.message);
    }
    // The output format is chosen between the two read calls. It must come before PNG_IMAGE_SIZE,
    // which derives the buffer size from it: a 400 × 300 image needs 120000 bytes in this format.
    png.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
    // A row stride of 0 asks for rows packed without padding, which is what decodeQRCodes expects.
    if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
        const std::string why = png.message;
        // libpng's state is released by hand here because fatal does not return.
        png_image_free(&png);
        fatal("cannot read the image " + path + ": " + why);
    }
    return pickCode(decodeQRCodes(pixels, png.width, png.height), path);
}

std::string codeFromScreen() {
    // Needs a QGuiApplication to exist already; pair creates one before calling this.
    auto* screen = QGuiApplication::primaryScreen();
    if (!screen) fatal("no screen to scan");
    const QImage shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_Grayscale8);
    // A failed grab gives a null pixmap, which stays null through both conversions, so one test
    // covers the whole chain.
    if (shot.isNull()) fatal("cannot grab the screen");
    const auto width = static_cast<unsigned>(shot.width());
    const auto height = static_cast<unsigned>(shot.height());
    // The cast makes the multiplication run in size_t instead of 32-bit unsigned.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
    // QImage aligns each scan line to 4 bytes, while the decoder wants rows exactly `width` apart.
    // A 1366-pixel screen has 1368-byte lines, so one copy of the whole buffer would shift each
    // row by 2 bytes against the one before.
    for (unsigned y = 0; y < height; ++y) {
        std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width,
                    shot.constScanLine(static_cast<int>(y)), width);
    }
    return pickCode(decodeQRCodes(pixels, width, height), "the screen");
}

// --- The session --------------------------------------------------------------------------------

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// One phone connected to the Mac, on the main queue, until `finish`.
class Session {
public:
    enum class Approve { automatically, ask, decline };

    // Builds the Phone and its handlers but opens no connection. The function given to phone_
    // makes the central when it is called, so it reads bluezBus_ and socket_ as they are then;
    // useBluez and the assignment in connect must therefore come first.
    Session(std::shared_ptr<QtMainQueue> queue, const fs::path& stateDirectory, PhoneState state,
            DeviceTraits traits)
        : queue_(std::move(queue)),
          store_(stateDirectory),
          state_(std::move(state)),
          phone_(
              [this](std::int64_t length) -> Result<std::unique_ptr<Central>> {
                  // A set bluezBus_ selects BlueZ even when it holds an empty address; it is the
                  // optional being filled that counts, not its text.
                  if (bluezBus_) {
                      auto central = std::make_unique<BluezCentral>(
                          queue_, std::make_shared<StandardErrorLogSink>(),
                          BluezCentralOptions{*bluezBus_, NorvantaBLE::serviceBluetoothUUID()});
                      // Ownership goes out with the returned unique_ptr. The session keeps a bare
                      // pointer so that connect can set the disconnection handler and
                      // waitForWrites can look at unanswered writes.
                      bluez_ = central.get();
                      return std::unique_ptr<Central>(std::move(central));
                  }
                  auto central = LocalRadioCentral::connect(socket_, length, queue_);
                  if (!central) return fail(central.error());
                  // As with bluez_, this is a borrowed pointer; at most one of the two gets set,
                  // since useBluez decides the branch beforehand.
                  local_ = central->get();
                  return std::unique_ptr<Central>(std::move(*central));
              },
              std::make_shared<SystemClock>(), traits, state_.identity, state_.phoneID) {
        // The handlers below capture `this`, so the Session must stay at one address while its
        // Phone lives; both commands build it in place as a local.
        phone_.onReceived = [this](const Message& message, std::size_t) { received(message); };
        phone_.onSent = [](const Message& message, std::size_t) {
            say("sent " + message.caseName());
        };
        phone_.confirmKeysByItself();
        phone_.onKeyConfirmation = [this](bool sent, std::size_t) { keyConfirmed(sent); };
        // Gives the Phone a decider from the start. pair and unpair keep this one, while run
        // replaces it before connecting.
        decideBy(Approve::automatically);
        // Brings back what an earlier run stored, before any connection. While pairing there are
        // Mac keys but no provisioned key yet, so only the first step applies.
        if (state_.pairing) {
            phone_.trustMac(state_.pairing->macKeys);
            // The Phone gets its own copy of the key; state_ keeps the original because later
            // saves write the whole state again.
            if (state_.pairing->key) phone_.restoreProvisionedKey(state_.pairing->key->copy());
        }
    }

    // Reaches the Mac through BlueZ on the bus at `address` (empty: the system bus).
    void useBluez(const std::string& address) { bluezBus_ = address; }

    // Connects; `onReady` runs once the Mac accepted the connection and we subscribed.
    void connect(const std::string& socket, std::function<void()> onReady) {
        // Must precede tryConnect, because the central factory in the constructor opens whatever
        // path stands in socket_.
        socket_ = socket;
        auto connected = phone_.tryConnect(185, true, std::move(onReady));
        if (!connected) {
            const auto error = connected.error();
            // These two errors mean that the socket file is missing, or that it exists with nobody
            // accepting on it. Both are reported as a Mac that is not running.
            if (error == std::errc::no_such_file_or_directory ||
                error == std::errc::connection_refused) {
                fatal("no Mac is listening on " + socket + " (is norvanta running?)");
            }
            fatal("cannot connect to " + socket + ": " + error.message());
        }
        // By now the factory has run and set one of the two pointers, which tells here and in
        // waitForWrites which radio is in use.
        Central* central = bluez_ ? static_cast<Central*>(bluez_) : local_;
        central->setOnDisconnection([this] {
            // Once finish has begun, a disconnection is no error: waitForWrites sees the link is
            // down and leaves with the code already chosen.
            if (isFinishing_) return;
            printError(bluez_ ? "the connection to the Mac over Bluetooth is lost, or was never "
                                "made (the log above says why)"
                              : "the Mac closed the connection");
            // Leaves at once with no drain, since a lost connection can take no more writes.
            QCoreApplication::exit(exitRuntime);
        });
        // A closed connection leaves Phone's own handler out; it has nothing to keep then.
    }

    // Waits (a bounded time) until the Mac answered every write, then leaves with `code`.
    void finish(int code) {
        // The first caller fixes the exit code. If a confirmed key has called finish(0) and Ctrl-C
        // arrives during the drain, the program still exits 0.
        if (isFinishing_) return;
        isFinishing_ = true;
        if (asking_) asking_->stop();
        // Uses the monotonic clock, so setting the system time cannot stretch or cut the wait.
        // Started at 100.0, the drain gives up after 103.0.
        drainDeadline_ = clock_.monotonicSeconds() + writeDrainSeconds;
        waitForWrites(code);
    }

    // pair
    std::string url;
    std::string phoneName;
    // Runs from pair's connection attempt until the first hello. A null value also tells received
    // that the pair request was already answered.
    std::shared_ptr<Cancellable> answerTimeout;
    // run
    bool once = false;
    // How requests are answered; automatically until told otherwise, in every command.
    void decideBy(Approve approve) {
        // Builds a decider for the mode and hooks the session's callbacks to it. Call it before
        // runSession, which checks isAsking once to decide whether to read standard input.
        std::shared_ptr<AnsweringDecider> decider;
        // Drops an earlier asking decider so that isAsking, answerLine and endOfInput follow the
        // new mode.
        asking_.reset();
        switch (approve) {
            case Approve::automatically:
                decider = std::make_shared<ApprovingDecider>();
                break;
            case Approve::decline:
                decider = std::make_shared<DecliningDecider>();
                break;
            case Approve::ask:
                // Held in asking_ as well as in the Phone, because typed lines and the end of
                // input must reach this concrete type, not the general decider.
                asking_ = std::make_shared<AskingDecider>();
                asking_->ask = [](const PasswordRequest& request) { askAbout(request); };
                asking_->onUnanswered = [] { say("(no answer: standard input is closed)"); };
                asking_->onWithdrawn = [] { say("(withdrawn)"); };
                decider = asking_;
                break;
        }
        // These two hooks are shared by all three modes, so a missing key is reported and --once
        // is honoured whichever was chosen.
        decider->onNoKey = [](const PasswordRequest&) {
            printError("no key provisioned for this Mac; declining");
        };
        decider->onAnswered = [this](const PasswordRequest&) { answered(); };
        phone_.decider = std::move(decider);
    }
    bool isAsking() const { return asking_ != nullptr; }

    Phone& phone() { return phone_; }
    PhoneState& state() { return state_; }
    bool isPairing = false;

    // A line typed (or piped) ahead of its question waits for it.
    void answerLine(const std::string& line) {
        if (asking_) asking_->answerLine(line);
    }
    // Questions left without an answer are declined.
    void endOfInput() {
        if (asking_) asking_->endOfInput();
    }

private:
    // Polls instead of blocking, because the Mac's answers arrive on the same event loop that a
    // blocking wait would stop.
    void waitForWrites(int code) {
        // A closed connection counts as nothing left to write. Without that test, unanswered
        // writes on a dead link would hold the program until the deadline.
        const bool isWriting =
            bluez_ ? bluez_->isConnected() && bluez_->unansweredWrites() > 0
                   : local_ && local_->isConnected() && local_->unansweredBatches() > 0;
        if (!isWriting || clock_.monotonicSeconds() > drainDeadline_) {
            QCoreApplication::exit(code);
            return;
        }
        // Looks again every 10 ms, roughly 300 times at most within the 3 s limit.
        queue_->after(0.01, [this, code] { waitForWrites(code); });
    }

    // Picks the handler by the payload's type. Most messages are only printed here; unpair and the
    // first hello while pairing also change stored state.
    void received(const Message& message) {
        if (const auto* request = std::get_if<Message::Request>(&message.payload)) {
            say("received request " + std::string(jsonText(request->request.kind)) + " " +
                inQuotes(request->request.summary));
        } else if (const auto* revoke = std::get_if<Message::Revoke>(&message.payload)) {
            say("received revoke " + std::string(jsonText(revoke->reason)));
        } else if (const auto* result = std::get_if<Message::FillResult>(&message.payload)) {
            say("received result " + std::string(jsonText(result->outcome)));
        } else if (std::holds_alternative<Message::KeyProvision>(message.payload)) {
            say("received keyProvision");
        } else if (std::holds_alternative<Message::Unpair>(message.payload)) {
            say("received unpair");
            unpaired();
        } else if (const auto* hello = std::get_if<Message::Hello>(&message.payload)) {
            say("received hello");
            // The timer is dropped at the first hello, so a later hello in the same pairing is
            // printed without saving or announcing the pairing again.
            if (isPairing && answerTimeout) {
                // The Mac took the pair request: it greets the device it has just stored.
                answerTimeout->cancel();
                answerTimeout.reset();
                // Replaces the ID taken from the code with the one the Mac sends for itself in its
                // greeting.
                state_.pairing->macID = hello->deviceID;
                // The first write of a new pairing. Until this point an earlier pairing on disk is
                // untouched, so an attempt that times out does not cost the phone its old Mac. The
                // key is still absent in what is saved.
                orFatal(store_.save(state_));
                say("paired with " + inQuotes(state_.pairing->macName) +
                    "; waiting for the password on the Mac");
            }
        } else {
            say("received " + message.caseName());
        }
    }

    // Called through the Phone's onKeyConfirmation hook, with `sent` telling whether the
    // confirmation went out.
    void keyConfirmed(bool sent) {
        if (!state_.pairing) return;
        if (!sent) {
            printError("could not confirm the key");
            return finish(exitRuntime);
        }
        // The key is stored after its confirmation was sent, so a failed confirmation leaves the
        // file without it.
        state_.pairing->key = phone_.provisionedKey()->copy();
        orFatal(store_.save(state_));
        // pair has reached its goal here. run keeps going, having replaced its stored key with the
        // new one.
        if (isPairing) finish(0);
    }

    void unpaired() {
        auto forgotten = store_.forget();
        if (!forgotten) printError(forgotten.error());
        say("the Mac unpaired this phone; state forgotten");
        // The Mac's unpair ends the program in any mode, even run without --once; the exit code
        // tells whether the local state could be removed.
        finish(forgotten ? 0 : exitRuntime);
    }

    void answered() {
        // finish drains first, so the answer just written still gets its chance to reach the Mac.
        if (once) finish(0);
    }

    // The prompt ends without a newline so the reply is typed on the same line; it needs the
    // explicit flush to show up before the program waits.
    static void askAbout(const PasswordRequest& request) {
        std::cout << request.macName << " asks for your password (" << jsonText(request.kind)
                  << ": " << inQuotes(request.summary) << "). Approve? [y/n] " << std::flush;
    }

    std::shared_ptr<QtMainQueue> queue_;
    PhoneStateFile store_;
    // Must stay declared before phone_: members are initialised in declaration order, and phone_'s
    // initialiser reads the identity and phone ID from here, the constructor's parameter having
    // been moved from.
    PhoneState state_;
    std::string socket_;
    // Borrowed from the central that the factory hands over; null until connect, and null
    // throughout when BlueZ is used.
    LocalRadioCentral* local_ = nullptr;
    std::optional<std::string> bluezBus_;
    BluezCentral* bluez_ = nullptr;
    SystemClock clock_;
    Phone phone_;
    bool isFinishing_ = false;
    double drainDeadline_ = 0;
    std::shared_ptr<AskingDecider> asking_;
};

// SIGINT and SIGTERM, read on the event loop: blocked here before any thread starts, so every
// thread inherits the mask and none is interrupted by them.
int blockTerminationSignals() {
    sigset_t terminationSignals;
    sigemptyset(&terminationSignals);
    sigaddset(&terminationSignals, SIGINT);
    sigaddset(&terminationSignals, SIGTERM);
    // A signalfd delivers only signals that are blocked; unblocked, SIGINT and SIGTERM would take
    // their default action and end the process before finish could run.
    if (sigprocmask(SIG_BLOCK, &terminationSignals, nullptr) != 0) fatal("cannot block signals");
    // Non-blocking, so a read without a pending signal returns at once instead of stalling the
    // event loop.
    const int fd = signalfd(-1, &terminationSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) fatal(std::string("cannot read signals: ") + std::strerror(errno));
    return fd;
}

// Runs the event loop until something calls QCoreApplication::exit, and returns that code. The
// handlers capture locals by reference, which holds because exec returns before those locals go
// away.
int runSession(Session& session, int signalFd, int interruptedCode) {
    QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        signalfd_siginfo info{};
        // Takes the signal off the descriptor. Left unread, it would keep the descriptor readable
        // and the notifier firing.
        [[maybe_unused]] auto n = ::read(signalFd, &info, sizeof(info));
        // run passes 0 because a signal is its normal way to stop, so nothing is reported; pair
        // and unpair pass 1, as their work is then incomplete.
        if (interruptedCode != 0) printError("interrupted");
        session.finish(interruptedCode);
    });
    std::unique_ptr<QSocketNotifier> inputNotifier;
    std::string input;
    // Standard input is left alone in the other modes, so a piped or closed input has no effect on
    // them.
    if (session.isAsking()) {
        inputNotifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(inputNotifier.get(), &QSocketNotifier::activated, [&] {
            char buffer[256];
            const auto n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            // An interrupted or not-ready read is no end of input; the notifier fires again when
            // there is data.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
            if (n <= 0) {
                // At end of file the descriptor stays readable, so an enabled notifier would fire
                // without pause.
                inputNotifier->setEnabled(false);
                session.endOfInput();
                return;
            }
            // A read may hold part of a line or several lines. After `y\r\nn`, the line y is
            // delivered and n stays in the buffer until its newline comes.
            input.append(buffer, static_cast<std::size_t>(n));
            for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
                std::string line = input.substr(0, end);
                input.erase(0, end + 1);
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                session.answerLine(line);
            }
        });
    }
    return QCoreApplication::exec();
}

int pair(int argc, char** argv) {
    Options options(argc, argv, with({"url", "image", "name", "timeout"}), {"scan-screen"});
    // Each bool counts as 0 or 1, so the sum is the number of sources given; --url together with
    // --image gives 2 and is refused.
    const int sources = options.has("url") + options.has("image") + options.has("scan-screen");
    if (sources != 1) usage("pair needs exactly one of --url, --image and --scan-screen");
    const DeviceTraits traits = parseTraits(options);
    const std::string phoneName = options.get("name").value_or("norvanta-phone");
    if (phoneName.empty()) usage("--name must not be empty");
    const double timeout = parseSeconds(options.get("timeout").value_or("30"));
    const std::string socket = macPlace(options);
    const fs::path directory = stateDirectory(options);

    // Done before the Qt application is created, since Qt may start threads of its own.
    const int signalFd = blockTerminationSignals();
    std::unique_ptr<QCoreApplication> app;
    // Qt keeps a reference to the argument count, so it must outlive the application object. The
    // value 1 shows Qt just the program name and keeps it from interpreting this tool's options.
    static int qtArgc = 1;
    std::string url;
    if (options.has("scan-screen")) {
        // Qt aborts the process when it cannot open a display, so the plain case of no display is
        // caught here with a readable message.
        if (nonEmptyEnvironment("DISPLAY").empty() &&
            nonEmptyEnvironment("WAYLAND_DISPLAY").empty()) {
            fatal("no display to scan (DISPLAY is not set)");
        }
        // Grabbing the screen needs the GUI application; the other sources use the core one and
        // work without a display.
        app = std::make_unique<QGuiApplication>(qtArgc, argv);
        url = codeFromScreen();
    } else {
        app = std::make_unique<QCoreApplication>(qtArgc, argv);
        url = options.has("url") ? *options.get("url") : codeFromImage(*options.get("image"));
    }
    auto invite = PairingInvite::fromURL(url);
    if (!invite) fatal("not a Norvanta pairing code (" + invite.error().message() + ")");
    // Checked before the state directory is opened, so an old code changes nothing on disk.
    if (invite->isExpired(Date::now()))
        fatal("the pairing code has expired; show a new one on the Mac");

    PhoneStateFile store(directory);
    orFatal(store.checkDirectory(true));
    auto state = orFatal(store.load());
    // On first use the phone makes its identity and ID. They stay in memory until the Mac's first
    // hello causes a save; a failed first attempt therefore makes new ones next time.
    if (!state) {
        auto identity = SoftwareIdentity::create();
        if (!identity) fatal("cannot make an identity: " + identity.error().message());
        state = PhoneState{std::make_shared<const SoftwareIdentity>(std::move(*identity)),
                           randomUuid(), std::nullopt};
    }
    // A new pairing replaces whatever Mac this phone knew.
    state->pairing = PhoneState::Pairing{invite->macID, invite->macName, invite->macKeys, {}};

    auto queue = std::make_shared<QtMainQueue>();
    int code = exitRuntime;
    {
        // The inner scope destroys the Session, and the central inside its Phone, before the queue
        // is released below and while the Qt application still exists.
        Session session(queue, directory, std::move(*state), traits);
        if (wantsBluez(options)) session.useBluez(options.get("bus").value_or(""));
        // Set before connecting, because received and keyConfirmed use it to tell a pairing from
        // an ordinary run.
        session.isPairing = true;
        session.connect(socket, [&] {
            say("connected to " + socket);
            auto sent = session.phone().sendPairRequest(url, phoneName);
            if (!sent) {
                printError("cannot send the pair request: " + sent.error().message());
                return session.finish(exitRuntime);
            }
            say("sent pairRequest");
        });
        // From the connection on: a Mac whose pairing window is closed never takes it either.
        session.answerTimeout = queue->after(timeout, [&] {
            printError("the Mac did not answer the pair request within " +
                       std::to_string(static_cast<int>(timeout)) +
                       " s; the code may have expired or been replaced by a newer one");
            session.finish(exitRuntime);
        });
        code = runSession(session, signalFd, exitRuntime);
    }
    queue.reset();
    return code;
}

// Loads the state for the commands that need an existing pairing, and ends the program when there
// is none.
PhoneState pairedState(const fs::path& directory) {
    PhoneStateFile store(directory);
    if (!orFatal(store.checkDirectory(false))) {
        fatal("this phone is not paired (no state in " + directory.string() + ")");
    }
    auto state = orFatal(store.load());
    // A pairing without a key is accepted: pair may have been interrupted after the Mac's hello,
    // and run can still receive and store the key.
    if (!state || !state->pairing) {
        fatal("this phone is not paired (no pairing in " + directory.string() + ")");
    }
    return std::move(*state);
}

// What run and unpair share: the paired state, the event loop, a session set up by `begin`,
// and the exit code it ends with (`interrupted` when a signal ends it).
int runPaired(char** argv, const Options& options, int interrupted,
              const std::function<void(Session&, const std::string& socket,
                                       const fs::path& directory)>& begin) {
    const DeviceTraits traits = parseTraits(options);
    const std::string socket = macPlace(options);
    const fs::path directory = stateDirectory(options);
    PhoneState state = pairedState(directory);

    const int signalFd = blockTerminationSignals();
    static int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    auto queue = std::make_shared<QtMainQueue>();
    int code = exitRuntime;
    {
        Session session(queue, directory, std::move(state), traits);
        if (wantsBluez(options)) session.useBluez(options.get("bus").value_or(""));
        // `begin` starts the connection, and so must set whatever depends on it, such as the
        // decider, before calling connect.
        begin(session, socket, directory);
        code = runSession(session, signalFd, interrupted);
    }
    queue.reset();
    return code;
}

int run(int argc, char** argv) {
    Options options(argc, argv, with({"approve"}), {"decline", "once"});
    // Equal answers mean both were given or neither, and each is refused.
    if (options.has("approve") == options.has("decline")) {
        usage("run needs one of --approve auto|ask and --decline");
    }
    // Stays in force when --approve is absent, which after the check above means that --decline
    // was given.
    Session::Approve approve = Session::Approve::decline;
    if (auto mode = options.get("approve")) {
        if (*mode == "auto") {
            approve = Session::Approve::automatically;
        } else if (*mode == "ask") {
            approve = Session::Approve::ask;
        } else {
            usage("--approve must be auto or ask");
        }
    }
    const bool once = options.has("once");
    return runPaired(argv, options, 0,
                     [&](Session& session, const std::string& socket, const fs::path&) {
                         // Comes before connect so that the first request already meets the chosen
                         // decider, and before runSession looks at isAsking.
                         session.decideBy(approve);
                         session.once = once;
                         session.connect(socket, [&] { say("connected to " + socket); });
                     });
}

int unpair(int argc, char** argv) {
    Options options(argc, argv, commonOptions, {});
    return runPaired(argv, options, exitRuntime,
                     [](Session& session, const std::string& socket, const fs::path& directory) {
                         session.connect(socket, [&session, socket, directory] {
                             say("connected to " + socket);
                             // Sending comes before forgetting. If it fails, the state file is
                             // still there and the command can be run again; forgetting first
                             // would lose the pairing needed to reach the Mac.
                             if (!session.phone().unpair()) {
                                 printError("cannot send unpair");
                                 return session.finish(exitRuntime);
                             }
                             auto forgotten = PhoneStateFile(directory).forget();
                             if (!forgotten) {
                                 printError(forgotten.error());
                                 return session.finish(exitRuntime);
                             }
                             say("state forgotten");
                             // The drain in finish matters here: the unpair message may still be
                             // unanswered, and leaving at once could drop it.
                             session.finish(0);
                         });
                     });
}

}  // namespace
}  // namespace norvanta

int main(int argc, char** argv) {
    using namespace norvanta;
    // Before any key is in memory.
    if (auto hardened = hardenProcess(); !hardened) {
        fatal("cannot protect the process from dumps and tracing: " + hardened.error().message());
    }
    if (argc < 2) usage("missing command");
    const std::string command = argv[1];
    if (command == "pair") return pair(argc, argv);
    if (command == "run") return run(argc, argv);
    if (command == "unpair") return unpair(argc, argv);
    // Help asked for goes to standard output with exit code 0, while usage sends the same text to
    // standard error with exit code 2.
    if (command == "--help" || command == "help") {
        std::cout << usageText;
        return 0;
    }
    usage("unknown command " + command);
}
