// Accessibility: reading and driving the user-interface elements of other processes.
//
// The prompt watcher and the prompt filler see other programs' windows only through this
// header. An `AccessibilityElement` is a shared reference to one platform element object:
// copies share it, and the platform object is released when the last copy is dropped. Each
// platform layer (simulated, AT-SPI) derives its own `Handle`; the logic never looks inside.
// Copying and dropping elements is safe from any thread.
//
// `Accessibility` is the facility itself. A read answers with a value or an AXError, a write or
// an action with nothing or an AXError. The error's value is the platform's error number: the
// cases below are the ones the logic tells apart, any other number is passed on as the platform
// gave it (the error category describes it as "unknown error N"). Names of attributes, roles and
// actions are the texts in `ax::`. A read of an element whose window has closed fails with
// `AXError::invalidElement`; a process that does not answer within the application element's
// messaging time-out fails with `AXError::cannotComplete`.
//
// Another process's tree is untrusted input: it may contain cycles, any depth, any number of
// children, texts that are not UTF-8 and values of unexpected types. Implementations pass it on
// as it is; the callers decide what to make of it.
//
// Thread-safety: an implementation may be called from several threads at once (the watcher and
// the filler run on queues of their own).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvanta {

class AccessibilityElement {
public:
    // The platform's object for one element; its destructor releases the platform reference.
    class Handle {
    public:
        virtual ~Handle() = default;
        // Whether both handles denote the same element of the user interface. Two platform
        // references may name one element, so identity of the handle objects is only the
        // default.
        virtual bool isSameElement(const Handle& other) const { return this == &other; }
    };

    // The null element: refers to nothing and equals only another null element.
    AccessibilityElement() = default;
    explicit AccessibilityElement(std::shared_ptr<const Handle> handle)
        : handle_(std::move(handle)) {}

    bool isNull() const { return handle_ == nullptr; }
    const Handle* handle() const { return handle_.get(); }

    // The platform layer's own handle type, or null when the element is null or another layer's.
    template <class PlatformHandle>
    const PlatformHandle* as() const {
        return dynamic_cast<const PlatformHandle*>(handle_.get());
    }

    // Element identity: both name the same element of the user interface.
    friend bool operator==(const AccessibilityElement& a, const AccessibilityElement& b) {
        if (a.handle_ == b.handle_) return true;
        if (!a.handle_ || !b.handle_) return false;
        return a.handle_->isSameElement(*b.handle_);
    }

private:
    std::shared_ptr<const Handle> handle_;
};

using AccessibilityElements = std::vector<AccessibilityElement>;

// The value of an attribute: nothing, a list of elements, one element, a text (bytes as the
// other process gave them, not necessarily UTF-8), a boolean, or a number (a type the logic
// never expects, kept so that "a value of the wrong type" can be told apart from "no value").
using AccessibilityValue = std::variant<std::monostate, AccessibilityElements, AccessibilityElement,
                                        std::string, bool, double>;

// The platform's error numbers the logic tells apart; an error may carry any other number.
enum class AXError : std::int32_t {
    invalidElement = -25202,        // the element is gone (its window closed, its process exited)
    cannotComplete = -25204,        // no answer in time, or the call failed otherwise
    attributeUnsupported = -25205,  // the element has no such attribute, or refuses that write
    actionUnsupported = -25206,     // the element has no such action
    apiDisabled = -25211,           // this process is not trusted
    noValue = -25212,               // the attribute exists but holds nothing
};

template <>
struct ErrorCaseNames<AXError> {
    static constexpr const char* category = "AXError";
    static constexpr std::array names{"invalidElement",    "cannotComplete", "attributeUnsupported",
                                      "actionUnsupported", "apiDisabled",    "noValue"};
    static constexpr std::array values{AXError::invalidElement,       AXError::cannotComplete,
                                       AXError::attributeUnsupported, AXError::actionUnsupported,
                                       AXError::apiDisabled,          AXError::noValue};
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::AXError)

namespace norvanta {

namespace ax {

// Attributes.
inline constexpr std::string_view windows = "AXWindows";
inline constexpr std::string_view children = "AXChildren";
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view subrole = "AXSubrole";
inline constexpr std::string_view value = "AXValue";
inline constexpr std::string_view title = "AXTitle";
inline constexpr std::string_view description = "AXDescription";
inline constexpr std::string_view hidden = "AXHidden";
inline constexpr std::string_view focused = "AXFocused";
inline constexpr std::string_view defaultButton = "AXDefaultButton";
// A boolean: whether a person can see the element, that is it and every element above it are
// shown. A toolkit may keep hidden widgets in the tree (a dialog's unused second password
// field); a platform that lists only shown elements may leave the attribute unsupported.
inline constexpr std::string_view showing = "AXShowing";

// Roles and subroles.
inline constexpr std::string_view sheetRole = "AXSheet";
inline constexpr std::string_view staticTextRole = "AXStaticText";
inline constexpr std::string_view buttonRole = "AXButton";
inline constexpr std::string_view secureTextFieldSubrole = "AXSecureTextField";

// Actions.
inline constexpr std::string_view pressAction = "AXPress";

}  // namespace ax

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The element of the application that runs as process `pid`, with a messaging time-out of
    // `timeoutSeconds` for every read and write through it and the elements found below it.
    // The pid is the one the system knows the process by; a process cannot choose it.
    virtual AccessibilityElement applicationElement(std::int32_t pid, double timeoutSeconds) = 0;

    virtual Result<AccessibilityValue> copyAttribute(const AccessibilityElement& element,
                                                     std::string_view attribute) = 0;
    // Sets a boolean or a text. Other kinds of value are refused with an error.
    virtual Result<void> setAttribute(const AccessibilityElement& element,
                                      std::string_view attribute,
                                      const AccessibilityValue& value) = 0;
    virtual Result<void> performAction(const AccessibilityElement& element,
                                       std::string_view action) = 0;

    // Whether this process may read and drive other processes' elements.
    virtual bool isProcessTrusted() = 0;
};

}  // namespace norvanta
