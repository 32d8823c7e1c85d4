// One monitor's stream: its set-up on the remote, offering only memory buffers of 4-byte pixels,
// and what it asks for once the compositor chose the format.
#include "platform/linux/wayland/MonitorStream.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>


namespace platform::wayland {

namespace {

int cursorMetaSize(int side) {
  return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t(side) * side * 4);
}

}  // namespace

std::shared_ptr<MonitorStream> MonitorStream::open(StreamEvents* owner, pw_core* core, const PortalStream& s,
                                                   const std::string& serial, const std::optional<MadeMonitor>& made) {
  auto m = std::make_shared<MonitorStream>();
  m->owner = owner;
  m->portal = m->shared = s;
  m->made = made;
  m->stream = pw_stream_new(core, "vuzorud capture",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_TARGET_OBJECT, serial.c_str(),
                                              PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
  if (!m->stream) return nullptr;
  static const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
      auto* ms = static_cast<MonitorStream*>(data);
      ms->owner->onState(*ms, state);
    };
    e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
      auto* ms = static_cast<MonitorStream*>(data);
      if (id == SPA_PARAM_Format) ms->owner->onFormat(*ms, param);
    };
    e.process = [](void* data) {
      auto* ms = static_cast<MonitorStream*>(data);
      ms->owner->onFrame(*ms);
    };
    return e;
  }();
  pw_stream_add_listener(m->stream, &m->listener, &streamEvents, m.get());
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_rectangle size = SPA_RECTANGLE(std::uint32_t(s.width), std::uint32_t(s.height));
  spa_rectangle smallest = SPA_RECTANGLE(1, 1), largest = SPA_RECTANGLE(kLargest, kLargest);
  spa_fraction none = SPA_FRACTION(0, 1);
  spa_fraction fps = SPA_FRACTION(60, 1), least = SPA_FRACTION(1, 1), most = SPA_FRACTION(360, 1);
  spa_pod_frame frame;
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                                             SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
                      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
                      SPA_POD_CHOICE_RANGE_Fraction(&fps, &least, &most), 0);
  // A made monitor takes the size its consumer asks for: exactly this one.
  if (made) spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
  else spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest), 0);
  // No modifiers offered: the compositor cannot choose DMA-BUF and sends memory buffers.
  const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
  if (pw_stream_connect(m->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), &format, 1) < 0) {
    pw_stream_destroy(m->stream);
    return nullptr;
  }
  return m;
}

bool MonitorStream::takeFormat(const spa_pod* param) {
  spa_video_info_raw info{};
  if (!param || spa_format_video_raw_parse(param, &info) < 0) return false;
  format = info;
  // Only what was offered: 4-byte pixels of a size the pool can take.
  formatKnown = fourBytePixels(info.format) && info.size.width >= 1 && info.size.height >= 1 &&
                info.size.width <= kLargest && info.size.height <= kLargest;
  return true;
}

void MonitorStream::askBuffers() {
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[3];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64), cursorMetaSize(1), cursorMetaSize(kCursorMax))));
  pw_stream_update_params(stream, params, 3);
}

pw_buffer* MonitorStream::takeNewest() {
  pw_buffer* b = nullptr;
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
    if (b) pw_stream_queue_buffer(stream, b);
    b = next;
  }
  return b;
}

}  // namespace platform::wayland
