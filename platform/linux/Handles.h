#pragma once
// The owners of the library handles that the platform code opens by hand: X displays, swscale
// contexts, AVPackets and the memory Xlib hands back. Each is released in Handles.cpp and nowhere else
// (scripts/check-rules.py holds the code to that).
#include <memory>

struct _XDisplay;
struct SwsContext;
struct AVPacket;

namespace platform {

struct XReplyFree {
  void operator()(void* p) const;
};
struct XDisplayClose {
  void operator()(_XDisplay* d) const;
};
struct SwsContextFree {
  void operator()(SwsContext* c) const;
};
struct AVPacketFree {
  void operator()(AVPacket* p) const;
};

// An open X display (XOpenDisplay), closed with XCloseDisplay.
using UniqueXDisplay = std::unique_ptr<_XDisplay, XDisplayClose>;
// Memory Xlib hands back (a property's value, an atom's name, a cursor image ...), freed with XFree.
template <typename T>
using UniqueXReply = std::unique_ptr<T, XReplyFree>;
// A swscale context, freed with sws_freeContext.
using UniqueSwsContext = std::unique_ptr<SwsContext, SwsContextFree>;
// An AVPacket from av_packet_alloc, freed with av_packet_free.
using UniqueAVPacket = std::unique_ptr<AVPacket, AVPacketFree>;

}  // namespace platform
