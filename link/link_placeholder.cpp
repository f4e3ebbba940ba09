// Replaced by the exchange and the typed calls.
