// Just one name, used once, with no declaration around it.
v
