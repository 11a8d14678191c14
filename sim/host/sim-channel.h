/* A channel of the stand-in host: a GObject with the rotation property that
 * the plugin mirrors, and a label that it must ignore. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define SIM_TYPE_CHANNEL (sim_channel_get_type ())
G_DECLARE_FINAL_TYPE (SimChannel, sim_channel, SIM, CHANNEL, GObject)

/* The value type of "current-rotation": G_TYPE_INT as the host contract
 * wants, or another type to show what a broken host gets. Call before the
 * first channel is made. */
void sim_channel_set_rotation_type (GType type);

/* With @quiet, changes are not printed. */
void sim_channel_set_quiet (gboolean quiet);

SimChannel *sim_channel_new (guint index, gint rotation);
gint sim_channel_get_rotation (SimChannel *self);
void sim_channel_set_rotation (SimChannel *self, gint rotation);

/* Emits "notify::current-rotation" with the GParamSpec of "label": a
 * notification that reaches the rotation handler for another property. */
void sim_channel_emit_foreign_notify (SimChannel *self);

/* Emits "notify::current-rotation" with a GParamSpec of that name but of
 * type G_TYPE_UINT: a change notification whose type breaks the host
 * contract, on a channel whose property is an int. */
void sim_channel_emit_uint_notify (SimChannel *self);

G_END_DECLS
