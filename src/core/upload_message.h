#pragma once
// The record with which an upload reports to the frame loop, and the queue that carries it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/bounded_queue.h"
#include "core/error.h"

namespace quennick::core {

enum MessageType : int {
  MsgStatus = 0,    // Status holds one line for the log
  MsgProgress = 1,  // Progress of Total flash blocks have been written
  MsgComplete = 2,  // the attempt ended well
  MsgError = 3,     // the attempt failed with Error
};

struct UploadMessage {
  MessageType Type = MsgStatus;
  std::string Status;
  std::int64_t Progress = 0;
  std::int64_t Total = 0;
  // MsgProgress: the blocks counted are packets of the compressed stream, each standing for more of
  // the image than a plain block's 1 KB.
  bool Compressed = false;
  // MsgError: why the attempt failed. MsgStatus: the failure its line reports while the upload goes
  // on (a compressed write refused, the image written plain instead), for whoever keeps it.
  std::optional<::quennick::core::Error> Error;
};

inline constexpr std::size_t UploadQueueCapacity = 100;

using UploadQueue = BoundedQueue<UploadMessage>;
// Shared by the application state and the worker of the running attempt; it lives while either holds it.
using UploadChannel = std::shared_ptr<UploadQueue>;

inline UploadChannel NewUploadChannel() { return std::make_shared<UploadQueue>(UploadQueueCapacity); }

}  // namespace quennick::core
