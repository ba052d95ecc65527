/* A library needs a source; this one has nothing in it. */
