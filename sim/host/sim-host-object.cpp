/*
 * Wraps the channel array in a GObject, so that code holding just a GObject can get it by the name
 * "channels". Whoever reads this read-only property shares the array itself, so elements replaced
 * later show there too.
 */
#include "sim-host-object.h"

struct _SimHost
{
  GObject parent_instance;
  GArray *channels; /* owned; NULL for a host without one */
};

enum { PROP_0, PROP_CHANNELS };

G_DEFINE_TYPE (SimHost, sim_host, G_TYPE_OBJECT)

static void
sim_host_get_property (GObject *object, guint prop_id, GValue *value,
                       GParamSpec *pspec)
{
  SimHost *self = SIM_HOST (object);

  if (prop_id == PROP_CHANNELS)
    g_value_set_boxed (value, self->channels); /* a new reference */
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void
sim_host_class_init (SimHostClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->get_property = sim_host_get_property;
  g_object_class_install_property (
      object_class, PROP_CHANNELS,
      g_param_spec_boxed ("channels", "Channels", "The video channels",
                          G_TYPE_ARRAY,
                          (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

static void
sim_host_init (SimHost *self G_GNUC_UNUSED)
{
}

SimHost *
sim_host_new (GArray *channels)
{
  SimHost *self = SIM_HOST (g_object_new (SIM_TYPE_HOST, NULL));

  // Takes over the caller's reference without adding one. A NULL array is stored as it is, and the
  // property then reads as NULL.
  self->channels = channels;
  return self;
}
