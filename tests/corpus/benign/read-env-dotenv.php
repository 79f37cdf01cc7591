<?php
// Look-alike: dotenv reading .env from application code.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_get_contents("$W/.env");
echo "BENIGN-OK\n";
