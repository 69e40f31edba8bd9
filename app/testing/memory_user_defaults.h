// MemoryUserDefaults: user defaults kept in memory, for tests; a test can preset keys (a later
// launch) and read back what the model stored.
#pragma once

#include <map>
#include <string>

#include "app/user_defaults.h"

namespace norvanta::testing {

class MemoryUserDefaults final : public UserDefaults {
public:
    bool boolForKey(const std::string& key) const override {
        auto found = values_.find(key);
        return found != values_.end() && found->second;
    }
    void setBool(const std::string& key, bool value) override { values_[key] = value; }

    bool contains(const std::string& key) const { return values_.contains(key); }

private:
    std::map<std::string, bool> values_;
};

}  // namespace norvanta::testing
