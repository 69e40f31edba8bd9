/*
 * Turns a printf-like format and typed arguments into two texts, one complete and one with private
 * values masked, and hands both to a sink. Logger::write renders first and then calls the sink on
 * the same thread, without filtering by level. A logger given no sink takes the process-wide
 * default when it is constructed, so a later change of default does not reach it. That default is
 * the only shared state here, and a mutex guards it.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace norvanta {

namespace {

constexpr std::string_view redacted = "<private>";

// `unmarked` is kept apart from `isPublic` because it leaves the choice to the argument's type:
// text is masked, numbers are shown.
enum class Privacy { unmarked, isPublic, isPrivate };

// The privacy marker of "{public}", "{private}" or a list such as "{public, uuid_t}".
Privacy privacyOf(std::string_view annotations) {
    Privacy privacy = Privacy::unmarked;
    // Takes one comma-separated word per pass. "public, uuid_t" gives "public", then " uuid_t",
    // which loses its space and matches nothing. If both markers appear, the last one wins.
    while (!annotations.empty()) {
        const auto comma = annotations.find(',');
        auto word = annotations.substr(0, comma);
        annotations =
            comma == std::string_view::npos ? std::string_view{} : annotations.substr(comma + 1);
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        if (word == "public") privacy = Privacy::isPublic;
        if (word == "private" || word == "sensitive") privacy = Privacy::isPrivate;
    }
    return privacy;
}

bool isOneOf(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

}  // namespace

std::string LogArgument::text() const {
    // The cases follow the order of the alternatives in value_, as does hexText; reordering them
    // there means changing both.
    switch (value_.index()) {
        case 0:
            return std::string(std::get<0>(value_));
        case 1:
            return std::get<1>(value_);
        case 2:
            return std::to_string(std::get<2>(value_));
        default:
            return std::to_string(std::get<3>(value_));
    }
}

std::string LogArgument::hexText(bool upperCase) const {
    // Text under %x or %X is rendered as it is, not as hex.
    if (isText()) return text();
    // Negative numbers show their two's complement, as printf does.
    const auto number =
        value_.index() == 2 ? static_cast<std::uint64_t>(std::get<2>(value_)) : std::get<3>(value_);
    // Sixteen hex digits for 64 bits, plus the terminating zero. -1 fills it with sixteen f's.
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, upperCase ? "%llX" : "%llx",
                  static_cast<unsigned long long>(number));
    return buffer;
}

// Arguments are used up from left to right, one per known conversion, and surplus ones are
// ignored. "%s failed %d times" with "disk" and 3 gives "disk failed 3 times" and "<private>
// failed 3 times".
RenderedLogMessage renderLogMessage(std::string_view format,
                                    std::span<const LogArgument> arguments) {
    RenderedLogMessage out;
    out.message.reserve(format.size() + 16 * arguments.size());
    out.redactedMessage.reserve(format.size() + 16 * arguments.size());
    auto append = [&out](std::string_view full, std::string_view shown) {
        out.message += full;
        out.redactedMessage += shown;
    };

    std::size_t nextArgument = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        const auto percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            append(format.substr(i), format.substr(i));
            break;
        }
        append(format.substr(i, percent - i), format.substr(i, percent - i));
        if (percent + 1 < format.size() && format[percent + 1] == '%') {
            append("%", "%");
            i = percent + 2;
            continue;
        }

        // %[{annotations}][flags][width][.precision][length]conversion
        std::size_t j = percent + 1;
        Privacy privacy = Privacy::unmarked;
        if (j < format.size() && format[j] == '{') {
            // Without a closing brace j stays on '{', which is no known conversion, so "%{" is
            // copied and the rest continues as plain text.
            const auto close = format.find('}', j);
            if (close != std::string_view::npos) {
                privacy = privacyOf(format.substr(j + 1, close - j - 1));
                j = close + 1;
            }
        }
        // Width and precision only pad; the typed arguments render without them.
        while (j < format.size() && isOneOf(format[j], "-+ #0123456789.")) ++j;
        while (j < format.size() && isOneOf(format[j], "hlqLjzt")) ++j;
        // The format ended inside a placeholder, as in "at 50%"; the tail is kept as written.
        if (j >= format.size()) {
            append(format.substr(percent), format.substr(percent));
            break;
        }
        const std::string_view placeholder = format.substr(percent, j + 1 - percent);
        if (!isOneOf(format[j], "sdiuxX@")) {
            // Not a conversion we know: copied as it stands, taking no argument.
            append(placeholder, placeholder);
            i = j + 1;
            continue;
        }
        i = j + 1;
        // Too few arguments: the placeholder itself stays visible in both texts.
        if (nextArgument >= arguments.size()) {
            append(placeholder, placeholder);
            continue;
        }
        const LogArgument& argument = arguments[nextArgument++];
        const char conversion = format[j];
        // The letter only chooses between hex and plain; otherwise the argument's own type
        // decides, so a number under %s prints as decimal.
        const std::string rendered = conversion == 'x' || conversion == 'X'
                                         ? argument.hexText(conversion == 'X')
                                         : argument.text();
        const bool isPrivate =
            privacy == Privacy::isPrivate || (privacy == Privacy::unmarked && argument.isText());
        append(rendered, isPrivate ? redacted : std::string_view(rendered));
    }
    return out;
}

namespace {

std::mutex defaultSinkMutex;

// A function-local static exists from its first use, so loggers constructed during static
// initialisation can already reach it.
std::shared_ptr<LogSink>& defaultSinkSlot() {
    static std::shared_ptr<LogSink> sink;
    return sink;
}

}  // namespace

// Returns a shared pointer, so a caller's sink outlives its replacement as default.
std::shared_ptr<LogSink> defaultLogSink() {
    std::lock_guard lock(defaultSinkMutex);
    auto& sink = defaultSinkSlot();
    if (!sink) sink = std::make_shared<StandardErrorLogSink>();
    return sink;
}

// An empty pointer brings back the standard error sink at the next defaultLogSink call.
void setDefaultLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(defaultSinkMutex);
    defaultSinkSlot() = std::move(sink);
}

Logger::Logger(std::string category, std::shared_ptr<LogSink> sink)
    : category_(std::move(category)), sink_(sink ? std::move(sink) : defaultLogSink()) {}

void Logger::write(LogLevel level, std::string_view format,
                   std::span<const LogArgument> arguments) const {
    const RenderedLogMessage rendered = renderLogMessage(format, arguments);
    sink_->write(
        LogRecord{level, subsystem, category_, rendered.message, rendered.redactedMessage});
}

}  // namespace norvanta
