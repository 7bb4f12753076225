"""Handlers and listeners of the local warehouse service."""
