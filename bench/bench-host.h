/* The benchmark's host side: the worker that loads the plugin into the
 * stand-in host's objects and answers the driver's commands. */
#pragma once

/* Runs the worker: loads @plugin_path into a host with @n_channels channels
 * and reads commands on stdin until it ends. Returns the exit status. */
int bench_worker_main (const char *plugin_path, int n_channels);
