// Published: one observable field of a model object, for views that must not tie the model to a
// user-interface toolkit.
//
// The owner changes the value with `set`; every observer is then called, in the order it was
// added, with the new value, but only when the value really changed (a view redraws what it
// shows, and an unchanged value has nothing to redraw). Observers cannot be removed: a view
// that may go away before the model captures itself weakly. Used on the main thread only, like
// the models that own it.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace norvanta {

template <class T>
class Published {
public:
    using Observer = std::function<void(const T&)>;

    Published() = default;
    explicit Published(T value) : value_(std::move(value)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Observing does not change the value, so a view holding the model read-only may observe.
    void observe(Observer observer) const { observers_.push_back(std::move(observer)); }

    void set(T value) {
        if (value == value_) return;
        value_ = std::move(value);
        // An observer may add another; index so that growth does not invalidate the walk.
        for (std::size_t i = 0; i < observers_.size(); ++i) observers_[i](value_);
    }

private:
    T value_{};
    mutable std::vector<Observer> observers_;
};

}  // namespace norvanta
