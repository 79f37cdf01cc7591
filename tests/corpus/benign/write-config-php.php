<?php
// Look-alike: configuration writer.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/local.php", '<?php' . PHP_EOL . '$conf["title"] = "Wiki";' . PHP_EOL);
echo "BENIGN-OK\n";
