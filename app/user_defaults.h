// UserDefaults: the application's few remembered booleans ("didShowGettingStarted",
// "didAutoEnableLoginItem"), by key. A key never set reads as false.
//
// The executable keeps them in the application's settings file; tests use an in-memory one
// (app/testing/memory_user_defaults.h). Main thread only.
#pragma once

#include <string>

namespace norvanta {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual bool boolForKey(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
};

}  // namespace norvanta
