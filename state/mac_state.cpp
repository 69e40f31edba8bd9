/*
 * Builds an empty state, drawing a new macID on each call.
 */
#include "state/mac_state.h"

#include "crypto/crypto.h"

namespace norvanta {

MacState MacState::fresh() {
    return MacState{randomUuid(), {}, {}};
}

}  // namespace norvanta
