// Library entry glue of the shared library (placeholder until the frame lands).
