/* The stand-in host's host object: what the plugin's entry is given. Its
 * readable boxed "channels" property is a GArray of channel objects. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define SIM_TYPE_HOST (sim_host_get_type ())
G_DECLARE_FINAL_TYPE (SimHost, sim_host, SIM, HOST, GObject)

/* Takes @channels (channel object pointers, owned by the array); NULL makes
 * a host whose "channels" gives no array. */
SimHost *sim_host_new (GArray *channels);

G_END_DECLS
