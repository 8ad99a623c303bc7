// The two exporters of a metrics document: OTLP over HTTP (one POST per attempt) and
// OTLP over gRPC (one unary Export call over HTTP/2 per attempt). Both take the payload
// as bytes, consult the breaker once, retry with the delays of the breaker module, and
// record one success or one failure per push. They run on the calling thread and leave
// no thread behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "metrics_push/config.h"

namespace zentoq::metrics {

struct PushResult {
  uint16_t status = 0;
  std::string body;
};

inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeProtobuf = "application/x-protobuf";
inline constexpr std::string_view kGrpcExportPath = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";

Result<PushResult> export_otlp_http(std::string_view payload, std::string_view endpoint,
                                    const OtlpExporterConfig& config, std::string_view content_type);

Result<PushResult> export_otlp_grpc(std::string_view payload, std::string_view endpoint,
                                    const OtlpExporterConfig& config);

// The failure of a push begun, or cut short, once its process has started to exit.
inline DbError push_at_exit() { return DbError::io("OTLP push refused: the process is exiting"); }

// Sleeps the whole delay; a signal does not shorten it, the exit of the process does
// (PushSection, http_client.h).
void sleep_ms(uint64_t ms);

// A well-formedness pass over protobuf wire format (tags, varints, lengths, nested
// messages of the OTLP request are not interpreted). The error describes the fault.
std::expected<void, std::string> check_protobuf_wire(std::string_view bytes);

// gRPC's description of a status code ("Unknown error" past 16).
std::string_view grpc_code_description(uint32_t code);
// The status text of a failed call: "code: '...'" [", message: \"...\""].
std::string grpc_status_text(uint32_t code, std::string_view message);

}  // namespace zentoq::metrics
