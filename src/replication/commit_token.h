// A replication commit token: the (epoch, log index) of the commit's replication frame,
// as the primary's log hands it out.
#pragma once

#include <cstdint>

namespace zentoq::replication {

struct CommitToken {
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  friend bool operator==(const CommitToken&, const CommitToken&) = default;
};

}  // namespace zentoq::replication

namespace zentoq {
// As the engine's commit returns it.
using CommitToken = replication::CommitToken;
}  // namespace zentoq
