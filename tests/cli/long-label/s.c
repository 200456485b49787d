/* The name v stands on both lines, w only on the second. */
v
v w
