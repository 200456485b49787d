/* Holds one name and opens no comment of its own. */
z
