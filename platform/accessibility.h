// Accessibility: the platform's handles to user-interface elements of other processes.
//
// For now this header holds only the element handle that prompt descriptions carry between the
// watcher, the request coordinator and the filler. An `AccessibilityElement` is a shared
// reference to one platform element object: copies share it, and the platform object is released
// when the last copy is dropped. Each platform layer (simulated, AT-SPI) derives its own
// `Handle`; the logic never looks inside. Handles are created and used on the thread of whoever
// queries the tree, but copying and dropping them is safe from any thread.
#pragma once

#include <memory>
#include <utility>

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

    friend bool operator==(const AccessibilityElement& a, const AccessibilityElement& b) {
        if (a.handle_ == b.handle_) return true;
        if (!a.handle_ || !b.handle_) return false;
        return a.handle_->isSameElement(*b.handle_);
    }

private:
    std::shared_ptr<const Handle> handle_;
};

}  // namespace norvanta
