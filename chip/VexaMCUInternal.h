#pragma once
// Helpers shared by the chip object's source files.

#include "platform/Log.h"

#include <QString>
#include <cstdint>

namespace vexamcu_detail {

inline void logInfo(const QString& text) { Log::info(text); }
inline void logError(const QString& text) { Log::error(text); }

inline QString hexAddress(uint32_t address) { return QString::number(address, 16).toUpper(); }

// The largest block an option-byte or OTP read may ask for; a description
// that names more lies about its sizes.
constexpr uint32_t kMaxOtpBytes = 1u << 20;

} // namespace vexamcu_detail
