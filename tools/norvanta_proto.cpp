// norvanta-proto: the protocol conformance tool.
//
// A thin command-line shell over the protocol module, so the companion app's developers can
// test against the Mac's side and anyone can try the protocol by hand. Byte strings on the
// command line, standard input and standard output are padded standard Base64; JSON is the
// protocol form. Protocol errors print as "error: <case>"; usage errors go to standard error
// with exit status 2. The qr command writes its PNG files through libpng.
#include <png.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/framing.h"
#include "protocol/identity.h"
#include "protocol/identity_json.h"
#include "protocol/json_coding.h"
#include "protocol/messages.h"
#include "protocol/messages_json.h"
#include "protocol/pairing.h"
#include "protocol/pairing_json.h"
#include "protocol/secure_channel.h"
#include "setup/qr_image.h"

namespace norvanta {
namespace {

// Maps the word after the program name to one function, which parses its own options, does the
// work through the protocol module and returns the exit status. Bad arguments and unreadable files
// do not come back to the caller: usage ends the process. Commands that handle a single item
// return 1 on a protocol error. The line-by-line ones, seal, open, frame and reassemble, print the
// error in place of that line's result, go on and return 0; they keep one channel, framer or
// reassembler for the whole run, so the order of the input lines matters.
constexpr int exitUsage = 2;
constexpr int exitProtocolError = 1;

const char* const usageText =
    R"(usage: norvanta-proto COMMAND [OPTIONS]

  keygen                                   print a new identity file
  public-keys IDENTITY_FILE                print the identity's public keys
  seal --identity F --peer F --role mac|phone [--now MS]
                                           message JSON lines in, Base64 envelopes out
  open --identity F --peer F --role mac|phone [--now MS]
                                           Base64 envelope lines in, message JSON out
  invite --mac-id UUID --mac-name NAME --keys PEERKEYS_FILE [--now MS]
  read-url URL
  pair-request --url URL --phone-id UUID --phone-name NAME --keys PEERKEYS_FILE
  verify --invite INVITE_FILE [--now MS]   PairRequest JSON on standard input
  frame --kind envelope|pairRequest --max-frame-length N [--first-number M]
  reassemble [--max-message-length N]
  qr --out PNG_FILE TEXT                   write the text's QR code as a PNG image
)";

// A usage error ends the run: what was printed so far stays, the reason goes to standard error.
[[noreturn]] void usage(const std::string& message) {
    // Results still in the buffer go out first, so they stand before the reason when both streams
    // share a terminal.
    std::cout.flush();
    std::cerr << "norvanta-proto: " << message << "\n\n" << usageText;
    // std::exit does not unwind the stack, so cleanup a caller needs has to happen before it calls
    // usage.
    std::exit(exitUsage);
}

// All checks happen in the constructor, so a command holding an Options knows that every name in
// it is allowed and the positional count is right. Names are stored and looked up without their
// dashes.
class Options {
public:
    Options(int argc, char** argv, int first, std::vector<std::string> allowed,
            std::size_t positionalCount = 0) {
        // Callers pass 2 for first, which skips the program name and the command word.
        for (int i = first; i < argc; ++i) {
            std::string arg = argv[i];
            // Any argument in this position that starts with two dashes is an option, so a
            // positional text cannot start that way; a single dash is fine.
            if (arg.starts_with("--")) {
                std::string name = arg.substr(2);
                if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
                    usage("unknown option " + arg);
                }
                // The next argument is taken as the value whatever it looks like: "--now -5" gives
                // "-5", and "--url --keys" gives the URL "--keys".
                if (i + 1 >= argc) usage("option " + arg + " needs a value");
                // emplace leaves an existing entry alone and reports false, which is how a
                // repeated option is noticed. The ++i steps over the value so the loop does not
                // read it as an argument.
                if (!values_.emplace(name, argv[++i]).second)
                    usage("option " + arg + " given twice");
            } else {
                positional_.push_back(arg);
            }
        }
        // The count must match exactly. With the default of zero, a stray word is an error.
        if (positional_.size() != positionalCount) usage("wrong number of arguments");
    }

    // An option given with an empty value counts as given; nullopt means it was absent.
    std::optional<std::string> get(const std::string& name) const {
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    std::string require(const std::string& name) const {
        auto value = get(name);
        if (!value) usage("missing option --" + name);
        return *value;
    }
    const std::vector<std::string>& positional() const { return positional_; }

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
};

template <class Int>
Int parseInteger(const std::string& text, const std::string& what) {
    // from_chars accepts no leading space or plus sign, and the end check refuses leftovers: "12a"
    // stops at the "a" and is invalid. Range follows from Int, so for a 16-bit unsigned value
    // 65535 passes while 65536 and "-1" do not.
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        usage("invalid " + what + ": " + text);
    return value;
}

// Commands call this once, before reading their input lines, so one run judges all its lines at
// the same moment.
Date parseNow(const Options& options) {
    auto now = options.get("now");
    if (!now) return Date::now();
    return Date::fromMilliseconds(parseInteger<std::int64_t>(*now, "--now"));
}

Uuid parseUuid(const std::string& text, const std::string& what) {
    auto id = Uuid::parse(text);
    if (!id) usage("invalid " + what + ": " + text);
    return *id;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path);
    // An empty file gives an empty string here and is left to the parser to refuse.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Json readJsonFile(const std::string& path) {
    // The text is a temporary that lives until the end of this statement, long enough for
    // parseJson to read it.
    auto json = parseJson(asBytes(readFile(path)));
    if (!json) usage(path + ": " + json.error().description);
    return std::move(*json);
}

// Reads the two members that keygen prints. A file lacking either one, or holding scalars that
// make no valid key, ends the run.
SoftwareIdentity readIdentity(const std::string& path) {
    const Json json = readJsonFile(path);
    auto reader = ObjectReader::of(json);
    if (!reader) usage(path + ": not an identity file");
    auto signing = reader->bytes("signing");
    auto agreement = reader->bytes("agreement");
    if (!signing || !agreement) usage(path + ": not an identity file");
    auto identity = SoftwareIdentity::fromScalars(*signing, *agreement);
    // Both buffers are wiped before the result is checked, because usage does not return and would
    // skip it.
    wipe(*signing);
    wipe(*agreement);
    if (!identity) usage(path + ": invalid private key");
    return std::move(*identity);
}

PeerKeys readPeerKeys(const std::string& path) {
    auto keys = decodePeerKeys(readJsonFile(path));
    if (!keys) usage(path + ": " + keys.error().description);
    return std::move(*keys);
}

// Matches the exact lower-case words. No return follows usage, which is declared noreturn.
DeviceRole parseRole(const std::string& text) {
    if (text == "mac") return DeviceRole::mac;
    if (text == "phone") return DeviceRole::phone;
    usage("invalid --role: " + text);
}

// One line of standard input per call; an empty line stands for zero bytes.
bool nextLine(std::string& line) {
    // A last line without a newline still counts; false means there is nothing left to read.
    if (!std::getline(std::cin, line)) return false;
    // Drops one carriage return, so input with Windows line endings decodes like any other.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

Bytes decodeBase64Line(const std::string& line) {
    auto bytes = base64Decode(line);
    // Text that is not Base64 is a usage error and ends the whole run, unlike a protocol error,
    // which costs one line. The quoted text is cut to 80 characters to keep the message short.
    if (!bytes) usage("input line is not Base64: " + line.substr(0, 80));
    return std::move(*bytes);
}

// Goes to standard output, so an error takes the place of the result it stands for and the output
// keeps the order of the input.
void printError(const std::error_code& error) {
    std::cout << "error: " << error.message() << '\n';
}

// The identity file is read first, so a problem with it is reported before one with the peer or
// the role.
std::unique_ptr<SecureChannel> makeChannel(const Options& options) {
    auto identity = std::make_shared<SoftwareIdentity>(readIdentity(options.require("identity")));
    return std::make_unique<SecureChannel>(identity, readPeerKeys(options.require("peer")),
                                           parseRole(options.require("role")));
}

int keygen(int argc, char** argv) {
    Options options(argc, argv, 2, {});
    auto identity = SoftwareIdentity::create();
    if (!identity) {
        printError(identity.error());
        return exitProtocolError;
    }
    // These are the private scalars themselves, and the line below prints them: the output is the
    // identity file and has to be kept secret.
    const SecretBytes signing = identity->signingScalar();
    const SecretBytes agreement = identity->agreementScalar();
    std::cout << protocolJsonText(Json{{"agreement", jsonBytes(agreement.view())},
                                       {"signing", jsonBytes(signing.view())}})
              << '\n';
    return 0;
}

int publicKeys(int argc, char** argv) {
    Options options(argc, argv, 2, {}, 1);
    std::cout << protocolJsonText(toJson(readIdentity(options.positional()[0]).publicKeys()))
              << '\n';
    return 0;
}

// Each input line gets one output line, an envelope or an error, so the two streams can be paired
// up by position. An empty line is not JSON and is answered as malformed.
int seal(int argc, char** argv) {
    Options options(argc, argv, 2, {"identity", "peer", "role", "now"});
    auto channel = makeChannel(options);
    const Date now = parseNow(options);
    std::string line;
    while (nextLine(line)) {
        auto message = decodeMessage(asBytes(line));
        if (!message) {
            // The same verdict the receiving side gives JSON that is not a message.
            printError(EnvelopeError::malformed);
            continue;
        }
        auto envelope = channel->seal(*message, now);
        if (!envelope) {
            printError(envelope.error());
            continue;
        }
        std::cout << base64Encode(*envelope) << '\n';
    }
    return 0;
}

int open(int argc, char** argv) {
    Options options(argc, argv, 2, {"identity", "peer", "role", "now"});
    auto channel = makeChannel(options);
    const Date now = parseNow(options);
    std::string line;
    while (nextLine(line)) {
        // An empty line reaches the channel as zero bytes, and the verdict on it is the channel's.
        auto message = channel->open(decodeBase64Line(line), now);
        if (!message) {
            printError(message.error());
            continue;
        }
        std::cout << protocolJsonText(toJson(*message)) << '\n';
    }
    return 0;
}

int invite(int argc, char** argv) {
    Options options(argc, argv, 2, {"mac-id", "mac-name", "keys", "now"});
    const Uuid macID = parseUuid(options.require("mac-id"), "--mac-id");
    const PeerKeys keys = readPeerKeys(options.require("keys"));
    auto invite = PairingInvite::make(macID, options.require("mac-name"), keys, parseNow(options));
    // Prints the invitation in both forms: as JSON, and as the URL that read-url and pair-request
    // take.
    std::cout << protocolJsonText(Json{{"invite", toJson(invite)}, {"url", invite.url()}}) << '\n';
    return 0;
}

int readURL(int argc, char** argv) {
    Options options(argc, argv, 2, {}, 1);
    auto invite = PairingInvite::fromURL(options.positional()[0]);
    // A URL that does not parse is a protocol error with status 1, not a usage error, because
    // judging it is the protocol's work.
    if (!invite) {
        printError(invite.error());
        return exitProtocolError;
    }
    std::cout << protocolJsonText(toJson(*invite)) << '\n';
    return 0;
}

int pairRequest(int argc, char** argv) {
    Options options(argc, argv, 2, {"url", "phone-id", "phone-name", "keys"});
    const Uuid phoneID = parseUuid(options.require("phone-id"), "--phone-id");
    const std::string phoneName = options.require("phone-name");
    const PeerKeys keys = readPeerKeys(options.require("keys"));
    // The other options are checked before the URL is parsed, so a missing one gives status 2 even
    // when the URL is bad as well.
    auto invite = PairingInvite::fromURL(options.require("url"));
    if (!invite) {
        printError(invite.error());
        return exitProtocolError;
    }
    auto request = PairRequest::make(*invite, phoneID, phoneName, keys);
    if (!request) {
        printError(request.error());
        return exitProtocolError;
    }
    std::cout << protocolJsonText(toJson(*request)) << '\n';
    return 0;
}

int verify(int argc, char** argv) {
    Options options(argc, argv, 2, {"invite", "now"});
    const std::string invitePath = options.require("invite");
    auto invite = decodePairingInvite(readJsonFile(invitePath));
    // The invitation comes from a file the user named, so a bad one is a usage error. The request
    // on standard input is what is being tested, and its faults give status 1.
    if (!invite) usage(invitePath + ": " + invite.error().description);
    const Date now = parseNow(options);
    std::ostringstream input;
    // All of standard input is one request, so its JSON may span several lines.
    input << std::cin.rdbuf();
    auto request = PairRequest::fromJSON(asBytes(input.str()));
    if (!request) {
        printError(request.error());
        return exitProtocolError;
    }
    // Parsing and verifying fail separately but print in the same form; "ok" appears after both
    // have passed.
    if (auto verdict = request->verify(*invite, now); !verdict) {
        printError(verdict.error());
        return exitProtocolError;
    }
    std::cout << "ok\n";
    return 0;
}

FrameKind parseKind(const std::string& text) {
    if (text == "envelope") return FrameKind::envelope;
    if (text == "pairRequest") return FrameKind::pairRequest;
    usage("invalid --kind: " + text);
}

// Uses the words parseKind accepts, so a kind printed by reassemble can be passed back to frame.
const char* kindName(FrameKind kind) {
    return kind == FrameKind::pairRequest ? "pairRequest" : "envelope";
}

int frame(int argc, char** argv) {
    Options options(argc, argv, 2, {"kind", "max-frame-length", "first-number"});
    const FrameKind kind = parseKind(options.require("kind"));
    // Zero and negative numbers pass this parse; whether a length is usable is left to the framer.
    const auto maximumFrameLength =
        parseInteger<std::int64_t>(options.require("max-frame-length"), "--max-frame-length");
    // One framer numbers the messages of the whole run. --first-number sets where it starts, so
    // numbers near 65535 can be tried without framing thousands of messages first.
    Framer framer;
    if (auto first = options.get("first-number")) {
        framer.nextMessageNumber = parseInteger<std::uint16_t>(*first, "--first-number");
    }
    std::string line;
    while (nextLine(line)) {
        auto frames = framer.frames(decodeBase64Line(line), kind, maximumFrameLength);
        if (!frames) {
            printError(frames.error());
            continue;
        }
        // A message can give several lines, one per frame, with nothing marking where the next
        // message starts.
        for (const Bytes& f : *frames) std::cout << base64Encode(f) << '\n';
    }
    return 0;
}

int reassemble(int argc, char** argv) {
    Options options(argc, argv, 2, {"max-message-length"});
    std::int64_t maximum = Reassembler::defaultMaximumMessageLength;
    if (auto given = options.get("max-message-length")) {
        maximum = parseInteger<std::int64_t>(*given, "--max-message-length");
    }
    Reassembler reassembler(maximum);
    std::string line;
    while (nextLine(line)) {
        // There are three outcomes: an error, a frame that completes nothing yet ("more"), or a
        // whole message with its kind and data. After an error the same reassembler goes on with
        // the next line.
        auto result = reassembler.append(decodeBase64Line(line));
        if (!result) {
            printError(result.error());
        } else if (!*result) {
            std::cout << "more\n";
        } else {
            std::cout << "message " << kindName((*result)->kind) << ' '
                      << base64Encode((*result)->data) << '\n';
        }
    }
    return 0;
}

int qr(int argc, char** argv) {
    Options options(argc, argv, 2, {"out"}, 1);
    const std::string out = options.require("out");
    auto code = qrImage(options.positional()[0]);
    if (!code) {
        printError(code.error());
        return exitProtocolError;
    }
    // libpng's simplified interface wants the struct zeroed before its version is set.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(code->image.width);
    png.height = static_cast<png_uint_32>(code->image.height);
    // Gray is one byte per pixel and the stride of 0 below means rows without padding, so pixels
    // must hold width times height bytes: 10,000 for an image of 100 by 100.
    png.format = PNG_FORMAT_GRAY;
    if (png_image_write_to_file(&png, out.c_str(), 0, code->image.pixels.data(), 0, nullptr) == 0) {
        // The reason is copied out before the image is freed, and the freeing comes before usage,
        // which does not return.
        const std::string reason = png.message;
        png_image_free(&png);
        usage("cannot write " + out + ": " + reason);
    }
    std::cout << code->modules << " modules, " << code->image.width << "x" << code->image.height
              << " pixels\n";
    return 0;
}

int run(int argc, char** argv) {
    // Has to come before argv[1] is used. The commands get the full argument list, which is why
    // their options start at index 2.
    if (argc < 2) usage("missing command");
    const std::string command = argv[1];
    if (command == "keygen") return keygen(argc, argv);
    if (command == "public-keys") return publicKeys(argc, argv);
    if (command == "seal") return seal(argc, argv);
    if (command == "open") return open(argc, argv);
    if (command == "invite") return invite(argc, argv);
    if (command == "read-url") return readURL(argc, argv);
    if (command == "pair-request") return pairRequest(argc, argv);
    if (command == "verify") return verify(argc, argv);
    if (command == "frame") return frame(argc, argv);
    if (command == "reassemble") return reassemble(argc, argv);
    if (command == "qr") return qr(argc, argv);
    // Help that was asked for goes to standard output with status 0, while usage prints the same
    // text to standard error with status 2.
    if (command == "--help" || command == "help") {
        std::cout << usageText;
        return 0;
    }
    usage("unknown command " + command);
}

}  // namespace
}  // namespace norvanta

int main(int argc, char** argv) {
    // Must come before the first input or output. From then on the C++ streams buffer separately
    // from C stdio, so a printf to standard output could come out in the wrong order.
    std::ios::sync_with_stdio(false);
    return norvanta::run(argc, argv);
}
