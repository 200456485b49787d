/* A lone identifier, which is not a complete C declaration. */
beta
