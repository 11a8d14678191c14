/* What the plugin must print and the names it must write to, as every
 * driver (the tests, the fault schedule, the demo) looks for them. Written
 * out here on purpose, taken neither from the plugin's sources nor from the
 * stand-ins' names (stand-in-names.h): they are the drivers' own statement
 * of the plugin's behaviour, so a change on either side shows up as a
 * failure instead of moving both together. Log lines are as the host prints
 * them, with a newline escaped as \n. */
#pragma once

#include <string>

/* ---- The names the plugin writes to ---- */

inline const std::string kStreamerName = "com.vemo.Streamer";
inline const std::string kChannelInterface = "com.vemo.Streamer.Video.Channel";
inline const std::string kRotationProperty = "Rotation";

/* The object of channel number @channel (from 1). */
inline std::string
channel_path (int channel)
{
  return "/com/vemo/Streamer/Video/Channel/" + std::to_string (channel);
}

/* ---- The plugin's log lines ---- */

inline const std::string kWatch = "[debug] Start watching for name changes for com.vemo.Streamer\\n";
inline const std::string kUp = "[debug] com.vemo.Streamer is up, set the rotations properties.\\n";
inline const std::string kGone = "[debug] com.vemo.Streamer disappeared from DBus.\\n";
inline const std::string kNotUp = "[debug] property_notify called but streamer is not up";
inline const std::string kReceived = "[debug] Received notification for 'current-rotation' property.";
inline const std::string kReceivedOther = "[debug] Received notification for 'label' property.";
/* How every line of a write begins; set_property_line() is the whole line. */
inline const std::string kSetPropertyStart = "[debug] set property";

/* The debug line that opens the write of channel number @channel. */
inline std::string
set_property_line (int channel)
{
  return "[debug] set property 'Rotation' in 'com.vemo.Streamer.Video.Channel' of '" +
         channel_path (channel) + "'.";
}

/* The subscription of the channel at array index @index (from 0). */
inline std::string
connect_line (int index)
{
  return "[debug] Connect to 'notify::current-rotation' for channel " + std::to_string (index) +
         " from streamer plugin.";
}

inline std::string
connect_failed_line (int index)
{
  return "[warning] Failed to connect to 'current-rotation' for channel " +
         std::to_string (index) + " from streamer plugin.";
}

/* A failed write: the bus error's message and a period. */
inline std::string
write_warning (const std::string &message)
{
  return "[warning] " + message + ".";
}

/* ---- The plugin's assertions, as GLib reports them ---- */

/* A channel array element that is not a GObject, met by the full write. */
inline const std::string kChannelAssertion = "assertion failed: (G_IS_OBJECT (channel))";
/* A "current-rotation" that is not an int, met by the full write. */
inline const std::string kRotationTypeAssertion =
    "assertion failed: (pspec != NULL && G_PARAM_SPEC_VALUE_TYPE (pspec) == mp->gtype)";
/* A change notification of another type: the change path's type check. */
inline const std::string kChangeTypeFunction = "get_variant_type_from_gtype";
