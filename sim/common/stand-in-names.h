/* The streamer's names on the bus, as the stand-ins, the benchmark worker
 * and the drivers spell them. (The tests keep their own copies: what the
 * plugin must write to is stated there independently.) */
#pragma once

#define STREAMER_BUS_NAME "com.vemo.Streamer"
/* Channel numbers start at 1; the format takes an unsigned number. */
#define CHANNEL_PATH_FORMAT "/com/vemo/Streamer/Video/Channel/%u"
#define CHANNEL_INTERFACE "com.vemo.Streamer.Video.Channel"
