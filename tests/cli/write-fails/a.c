/* The smallest text that still contains a name: one letter. */
x
