// Retain file store (placeholder).
