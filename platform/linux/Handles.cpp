// The releases of the platform's library handles.
#include "platform/linux/Handles.h"

#include <X11/Xlib.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace platform {

void XReplyFree::operator()(void* p) const {
  if (p) XFree(p);
}
void XDisplayClose::operator()(_XDisplay* d) const {
  if (d) XCloseDisplay(d);
}
void SwsContextFree::operator()(SwsContext* c) const { sws_freeContext(c); }
void AVPacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }

}  // namespace platform
