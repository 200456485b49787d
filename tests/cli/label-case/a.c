/* One single-letter name makes up the whole text. */
n
