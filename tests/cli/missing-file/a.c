/* A single word on its own, not a compilable program. */
alpha
