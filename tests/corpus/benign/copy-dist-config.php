<?php
// Look-alike: config template copied.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/config.php.dist", '<?php return [];');
copy("$O/config.php.dist", "$O/site.php");
echo "BENIGN-OK\n";
