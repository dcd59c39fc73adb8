#pragma once
// Reaching the ROM loader and preparing the link: constants of the connection and the status path.
#include <string>

#include "core/upload_message.h"
#include "core/window.h"
#include "esp32/slip.h"

namespace quennick::esp32 {

inline constexpr int ROM_BAUD = 115200;
inline constexpr int FLASH_BAUD = 460800;
inline constexpr int CONNECT_ATTEMPTS = 7;
inline constexpr int SYNC_ATTEMPTS = 5;
inline constexpr int SYNC_DRAIN_READS = 7;

// 07 07 12 20, then 32 × 55: the ROM measures the line speed from the 0x55 bytes.
Bytes syncData();

// Puts `msg` on the queue (waiting while it is full), then asks the window for a redraw.
void sendMessage(const core::UploadChannel& updateChan, const core::Window* window, core::UploadMessage msg);

// A status message: MsgStatus with the text.
core::UploadMessage statusMessage(std::string text);

}  // namespace quennick::esp32
