/* One bare name, with no punctuation, comment or directive beside it. */
q
