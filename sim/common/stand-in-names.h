/* The streamer's names on the bus, as the stand-ins, the benchmark worker
 * and the drivers spell them. (The tests keep their own copies: what the
 * plugin must write to is stated there independently.) */
#pragma once

#define STREAMER_BUS_NAME "com.vemo.Streamer"
/* Channel numbers start at 1; the format takes an unsigned number. */
#define CHANNEL_PATH_FORMAT "/com/vemo/Streamer/Video/Channel/%u"
#define CHANNEL_INTERFACE "com.vemo.Streamer.Video.Channel"
#define ROTATION_PROPERTY "Rotation"
/* The channel objects' interface: one int32 property, read and written. */
#define CHANNEL_INTROSPECTION_XML                                                  \
  "<node>"                                                                         \
  "  <interface name='" CHANNEL_INTERFACE "'>"                                     \
  "    <property name='" ROTATION_PROPERTY "' type='i' access='readwrite'/>"       \
  "  </interface>"                                                                 \
  "</node>"
/* The error the stand-in streamer answers a rejected Set with. */
#define REJECTED_ERROR "com.vemo.Streamer.Error.Rejected"
