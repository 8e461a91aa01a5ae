// A folder of src/ that is no layer: refused.
