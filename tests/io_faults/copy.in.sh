# About 340 kB of lines: many buffers through both pipes.
seq 1 60000
