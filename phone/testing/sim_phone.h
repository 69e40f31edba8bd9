// SimPhone: a phone whose centrals are the simulated radio's, for the tests and benchmarks: it
// connects through the radio it is given, and hands out its centrals as the simulated radio's
// own handles, so a test can cut a connection or hold back what a central writes.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "phone/phone.h"
#include "sim/sim_bluetooth.h"

namespace norvanta::testing {

class SimPhone : public Phone {
public:
    SimPhone(std::shared_ptr<SimRadio> radio, std::shared_ptr<const Clock> clock,
             std::optional<DeviceTraits> traits = std::nullopt,
             std::shared_ptr<const SoftwareIdentity> identity = nullptr, Uuid phoneID = Uuid{})
        : Phone(centralsOf(std::move(radio)), std::move(clock), traits, std::move(identity),
                phoneID) {}

    SimCentral& central(std::size_t index = 0) {
        return dynamic_cast<SimCentral&>(Phone::central(index));
    }

    // Connects centrals of the simulated radio, which always connect.
    static CentralFactory centralsOf(std::shared_ptr<SimRadio> radio) {
        return [radio = std::move(radio)](std::int64_t length) -> Result<std::unique_ptr<Central>> {
            return std::unique_ptr<Central>(
                std::make_unique<SimCentral>(radio->connectCentral(length)));
        };
    }
};

}  // namespace norvanta::testing
