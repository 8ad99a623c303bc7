// The check after a crash or a fault: the file opens, and for each workload that ran on
// it (one per namespace) it holds exactly the first p transactions of that workload,
// for one p with floor <= p <= upper.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "reliability/runner.h"
#include "reliability/workload.h"

namespace zentoq::reliability {

struct Expectation {
  ModelCache* cache;  // the workload (its namespace and seed)
  uint64_t floor;
  uint64_t upper;
  // Nodes whose keys start with this (and their edges) are none of the workload's: an
  // import put them there. Empty: every node of the namespace is the workload's.
  std::string foreign = {};
};

// The p of each workload, or what is wrong.
std::expected<std::vector<uint64_t>, std::string> verify_engine(const SingleFileDb& db,
                                                                std::span<const Expectation> want);
std::expected<uint64_t, std::string> verify_engine(const SingleFileDb& db, ModelCache& cache, uint64_t floor,
                                                   uint64_t upper);

// The same on the file, opened read-only unless `writable`, which then also closes it
// (the close path writes the header).
std::expected<std::vector<uint64_t>, std::string> verify_file(const std::string& path, const Profile& profile,
                                                              std::span<const Expectation> want, bool writable = false);
std::expected<uint64_t, std::string> verify_file(const std::string& path, const Profile& profile, ModelCache& cache,
                                                 uint64_t floor, uint64_t upper, bool writable = false);

// Whether two engines hold the same graph, compared by ids (a replica against its
// primary): the node ids with their keys, labels, properties and vectors (of every
// property key with a vector store on either side), the edges and their properties.
// Empty when they do, else the first differences.
std::string compare_engines(const SingleFileDb& want, const SingleFileDb& got);

}  // namespace zentoq::reliability
