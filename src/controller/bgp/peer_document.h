#pragma once
// The peer information document that /info answers.
#include <string>

#include "speaker/peer_record.h"

namespace controller {

// The document of a record: compact JSON, no trailing newline.
std::string PeerDocument(const speaker::PeerRecord& rec);

}  // namespace controller
